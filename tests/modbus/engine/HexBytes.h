/*
 * Turns the hex text used in test tables into bytes and bytes back into text, so that expected and
 * actual frames can be compared in one form, upper-case pairs with single spaces, whatever the
 * grouping in the table.
 */
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// "01 03 0000 000A" to bytes; a token "55*250" repeats its bytes 250 times.
inline std::vector<std::uint8_t> hexBytes(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] == ' ') {
            ++pos;
            continue;
        }
        std::size_t end = text.find(' ', pos);
        if (end == std::string::npos) end = text.size();
        std::string token = text.substr(pos, end - pos);
        int repeat = 1;
        if (auto star = token.find('*'); star != std::string::npos) {
            // For 55*250, atoi reads 250 after the star and the token is then cut to 55.
            repeat = std::atoi(token.c_str() + star + 1);
            token.resize(star);
        }
        std::vector<std::uint8_t> part;
        // Digits are taken in pairs, so 000A gives 00 and 0A; an unpaired last digit is dropped.
        for (std::size_t i = 0; i + 1 < token.size(); i += 2)
            part.push_back(static_cast<std::uint8_t>(std::stoi(token.substr(i, 2), nullptr, 16)));
        for (int r = 0; r < repeat; ++r) bytes.insert(bytes.end(), part.begin(), part.end());
        pos = end;
    }
    return bytes;
}

inline std::string toHex(const std::uint8_t* bytes, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : " %02X", bytes[i]);
        text += hex;
    }
    return text;
}

inline std::string toHex(const std::vector<std::uint8_t>& bytes) {
    return toHex(bytes.data(), static_cast<int>(bytes.size()));
}
