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

// The identifier a set leaves pending belongs to the process: another context's next get takes it, once.
TEST_F(LinkedProperties, APendingCardIdentifierBelongsToTheProcess) {
  ASSERT_TRUE(session({false, true}));
  proptable::Bytes chosen(16, 0xA5);
  ASSERT_EQ(set(u"Card Identifier", chosen.data(), 16, 0), 0u);
  int32_t rc = -1;
  Context other = acquire(&rc);
  ASSERT_EQ(rc, 0);
  proptable::Bytes id(16, 0);
  DWORD length = 0;
  EXPECT_EQ(CardGetProperty(other.card, u"Card Identifier", id.data(), 16, &length, 0), 0u);
  EXPECT_EQ(id, chosen);
  release(other);
  ASSERT_EQ(get(u"Card Identifier", id.data(), 16, &length, 0), 0u);
  EXPECT_EQ(id, cardId());
}

}  // namespace
