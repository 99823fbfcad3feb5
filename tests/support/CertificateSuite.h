#pragma once

#include <gtest/gtest.h>

#include "tests/support/WebPeers.h"

namespace TestSupport {

// A fixture whose suite shares one folder with a throwaway certificate ("cert.pem", "key.pem"):
// making the key is slow, so it is made once for all the suite's tests.
class CertificateSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new TempDir();
        makeCertificate(*dir);
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }

    static inline TempDir* dir = nullptr;
};

}  // namespace TestSupport
