#pragma once

namespace Mongoose {

// The reason phrase of an HTTP status code for the status line; "OK" for a code it does not know.
const char* reasonPhrase(int status);

}  // namespace Mongoose
