/*
 * Checks the circular doubly linked list, whose head is a plain node without a value. An empty
 * list is a head linked to itself, and a walk ends when it comes back to the head. Insertion is
 * relative to a node, so inserting before the head appends and inserting after it prepends. Nodes
 * made by the value inserts belong to the caller once popped or removed, while listFreeAll frees
 * those still linked.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tool/tool.h"

namespace {
// Collects the values from front to end. The cast relies on the links standing at the start of
// ToolValueNode, and the head is never cast because it has no value.
std::vector<intptr_t> values(const ToolListNode* head) {
  std::vector<intptr_t> out;
  for (const ToolListNode* n = head->next; n != head; n = n->next)
    out.push_back(reinterpret_cast<intptr_t>(reinterpret_cast<const ToolValueNode*>(n)->value));
  return out;
}
void* val(intptr_t v) { return reinterpret_cast<void*>(v); }
}  // namespace

TEST(List, EmptyHeadPointsToItself) {
  ToolListNode head;
  listInit(&head);
  EXPECT_EQ(head.next, &head);
  EXPECT_EQ(head.prev, &head);
  EXPECT_EQ(listCount(&head), 0);
  EXPECT_EQ(listPopFirst(&head), nullptr);
  listFreeAll(&head);
  EXPECT_EQ(listCount(&head), 0);
}

TEST(List, ValueInsertsAtFrontAndEndGivenTheHead) {
  ToolListNode head;
  listInit(&head);
  ASSERT_EQ(listInsertValueBefore(val(2), &head), RC_OK);  // end
  ASSERT_EQ(listInsertValueAfter(&head, val(1)), RC_OK);   // front
  ASSERT_EQ(listInsertValueBefore(val(3), &head), RC_OK);  // end
  EXPECT_EQ(values(&head), (std::vector<intptr_t>{1, 2, 3}));
  EXPECT_EQ(listCount(&head), 3);
  // Insert relative to an inner node.
  ToolListNode* second = head.next->next;
  ASSERT_EQ(listInsertValueAfter(second, val(25)), RC_OK);
  ASSERT_EQ(listInsertValueBefore(val(15), second), RC_OK);
  EXPECT_EQ(values(&head), (std::vector<intptr_t>{1, 15, 2, 25, 3}));
  // The back links agree with the forward ones.
  for (ToolListNode* n = head.next; n != &head; n = n->next) EXPECT_EQ(n->next->prev, n);
  ToolListNode* first = listPopFirst(&head);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(reinterpret_cast<ToolValueNode*>(first)->value, val(1));
  kvFreeMemory(first);
  EXPECT_EQ(values(&head), (std::vector<intptr_t>{15, 2, 25, 3}));
  ToolListNode* middle = head.next->next;
  // Removing unlinks but does not free, hence the separate kvFreeMemory.
  listRemove(middle);
  kvFreeMemory(middle);
  EXPECT_EQ(values(&head), (std::vector<intptr_t>{15, 25, 3}));
  listFreeAll(&head);
  EXPECT_EQ(listCount(&head), 0);
  EXPECT_EQ(head.next, &head);
}

TEST(List, RemoveLeavesTheNodesOwnFields) {
  ToolListNode head, a, b;
  listInit(&head);
  // These nodes live on the stack: the plain inserts only link what they are given, so nothing is
  // freed here.
  listInsertBefore(&a, &head);
  listInsertBefore(&b, &head);
  listRemove(&a);
  // The old links stay readable, so a loop can still step on from a node it has just removed.
  EXPECT_EQ(a.next, &b);
  EXPECT_EQ(a.prev, &head);
  EXPECT_EQ(head.next, &b);
  EXPECT_EQ(b.prev, &head);
}

TEST(ListDeath, NullOrBrokenNodesEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ToolListNode head;
  listInit(&head);
  // A node with a null next link is not part of any ring. Removing it or inserting after it must
  // end the process rather than write through the null link.
  ToolListNode broken = {nullptr, &head};
  EXPECT_EXIT(listInit(nullptr), testing::ExitedWithCode(255), "");
  EXPECT_EXIT(listInsertAfter(&head, nullptr), testing::ExitedWithCode(255), "");
  EXPECT_EXIT(listInsertBefore(nullptr, &head), testing::ExitedWithCode(255), "");
  EXPECT_EXIT(listRemove(&broken), testing::ExitedWithCode(255), "");
  EXPECT_EXIT(listInsertAfter(&broken, &head), testing::ExitedWithCode(255), "");
  EXPECT_EXIT(listPopFirst(nullptr), testing::ExitedWithCode(255), "");
}
