#include "desktop/ui/pages/settings/settings.h"

#include <gtest/gtest.h>

#include "desktop/ui/features/testing/recording.h"

namespace tovami::ui::settings {
namespace {

TEST(SettingsSections, TableOrder) { EXPECT_EQ(Sections().size(), 10u); }

}  // namespace
}  // namespace tovami::ui::settings
