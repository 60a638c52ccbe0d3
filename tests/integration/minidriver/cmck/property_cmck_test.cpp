// The property tables in the certification tool's host: this program runs as "cmck", where a set card
// identifier stays pending for the next get.
#include <gtest/gtest.h>

#include "../property_host.h"

namespace {
using proptable::LinkedProperties;

TEST_F(LinkedProperties, CardGetTableInTheCertificationHost) {
  ASSERT_TRUE(cmck());
  proptable::runGetTable(*this);
}

TEST_F(LinkedProperties, CardSetTableInTheCertificationHost) {
  ASSERT_TRUE(cmck());
  proptable::runSetTable(*this);
}

TEST_F(LinkedProperties, ContainerTablesInTheCertificationHost) {
  ASSERT_TRUE(cmck());
  proptable::runContainerGetTable(*this);
  proptable::runContainerSetTable(*this);
}

}  // namespace
