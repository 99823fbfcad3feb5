#pragma once

#include <cstdint>
#include <string>

#include "foundation/VLException.h"

// A failing SQLite call: the system's message code and text beside SQLite's own result and text.
class SQLiteException : public VLException {
public:
    SQLiteException(int code, const std::string& text, std::int32_t sqliteResult,
                    const std::string& sqliteText)
        : VLException(code, text), sqliteResult(sqliteResult), sqliteText(sqliteText) {}

    std::int32_t sqliteResult;
    std::string sqliteText;
};
