// The folder the update is downloaded into must be one no other user can change: the file in
// it becomes the agent's executable.
#include <gtest/gtest.h>

#include "updater_fixture.h"

namespace updater_test {
namespace {

TEST_F(UpdaterTest, TemporaryDirectoryOthersCanChangeIsNotUsed) {
    offer(pattern(1000));
    fs::permissions(tmp(), fs::perms::all);  // anyone may rename or replace what it holds

    EXPECT_NO_THROW(check());

    EXPECT_EQ(log.lines().back(), "ERROR Auto-update falló: Carpeta no segura '" + tmp().string() +
                                      "': puede ser modificada por otros usuarios (permisos 0777)")
        << log.joined();
    EXPECT_TRUE(downloads().empty());

    // With the sticky bit, as /tmp has, only the owner of a file can rename or remove it.
    fs::permissions(tmp(), fs::perms::all | fs::perms::sticky_bit);
    EXPECT_NO_THROW(check());
    EXPECT_EQ(downloads().size(), 1u) << log.joined();
}

}  // namespace
}  // namespace updater_test
