#include "speech/store/catalog.h"

#include <gtest/gtest.h>

namespace speech::store {
namespace {

TEST(Catalog, HoldsTwelveModelsAndFiftyTwoFiles) {
  size_t files = 0;
  for (const CatalogModel& m : model_catalog()) files += m.files.size();
  EXPECT_EQ(model_catalog().size(), 12u);
  EXPECT_EQ(files, 52u);
}

}  // namespace
}  // namespace speech::store
