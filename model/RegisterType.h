#pragma once

#include <cstdint>

namespace Mbus::Slave::Device {

// The four Modbus data kinds of a device's memory; the same numbers in memory maps, JSON
// "registerType" and memory updates. Types 0 and 1 take one bit per address, 2 and 3 sixteen bits.
enum class RegisterType : std::int32_t {
    discreteInput = 0,
    coil = 1,
    inputRegister = 2,
    holdingRegister = 3,
};

inline constexpr bool isBitRegisterType(RegisterType type)
{
    return type == RegisterType::discreteInput || type == RegisterType::coil;
}

inline constexpr bool isWordRegisterType(RegisterType type)
{
    return type == RegisterType::inputRegister || type == RegisterType::holdingRegister;
}

}  // namespace Mbus::Slave::Device
