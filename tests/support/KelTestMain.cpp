// gtest main of every test executable. Re-launched with "--kel-role NAME args...", the binary acts as that
// peer process instead of running tests (see KEL_TEST_ROLE).
#include "KelTestSupport.h"

int main(int argc, char** argv) {
    int exitCode = 0;
    if (kel::test::RunRoleIfRequested(argc, argv, exitCode)) return exitCode;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
