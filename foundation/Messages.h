#pragma once

#include <string>
#include <vector>

// The four fixed message lists. Entry N is the text of code N; the lists are built before main
// and never change, so every thread reads them without a lock.
extern const std::vector<std::string> sdkMessages;       // 102 texts, QuorvaneSDKException family
extern const std::vector<std::string> vlCommonMessages;  // 38 texts, VLException family
extern const std::vector<std::string> apiMessages;       // 28 texts, "message" of an API result
extern const std::vector<std::string> channelMessages;   // 2 texts, channel status
