#pragma once

#include <string>

#include "foundation/VLException.h"

// A refusal of the communications-log backend that is not a failing SQLite call.
class SQLite_Backend_Prealloc_Exception : public VLException {
public:
    SQLite_Backend_Prealloc_Exception(int code, const std::string& text)
        : VLException(code, text) {}
};
