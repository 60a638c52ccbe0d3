// The card's and the containers' properties linked in process on "f5-pki", in a host that is not the
// certification tool's (the tables are property_table.h's; cmck/property_cmck_test.cpp runs them in
// that host).
#include <gtest/gtest.h>

#include "property_host.h"

namespace {
using proptable::LinkedProperties;

TEST_F(LinkedProperties, CardGetTable) {
  ASSERT_FALSE(cmck());
  proptable::runGetTable(*this);
}

TEST_F(LinkedProperties, CardSetTable) { proptable::runSetTable(*this); }

TEST_F(LinkedProperties, ContainerGetTable) { proptable::runContainerGetTable(*this); }

TEST_F(LinkedProperties, ContainerSetTable) { proptable::runContainerSetTable(*this); }

}  // namespace
