// Circular doubly linked lists with a sentinel head.
#include "tool/tool.h"

namespace {
// Links nodes into a ring through a head that holds no value. An empty list is a head pointing at
// itself, so insertion and removal need no special case at the ends. listInit has to prepare the
// head first; the assertions on null links stop a head or node that was never linked. Nothing here
// locks.
constexpr const char* kSource = "Tool";
}

void listInit(ToolListNode* list) {
  if (!list) toolAssertFail(kSource, __LINE__, "pList");
  list->next = list;
  list->prev = list;
}

void listInsertAfter(ToolListNode* pAfter, ToolListNode* pNode) {
  if (!pAfter) toolAssertFail(kSource, __LINE__, "pAfter");
  if (!pNode) toolAssertFail(kSource, __LINE__, "pNode");
  if (!pAfter->next) toolAssertFail(kSource, __LINE__, "pAfter->next");
  if (!pAfter->prev) toolAssertFail(kSource, __LINE__, "pAfter->prev");
  pNode->prev = pAfter;
  pNode->next = pAfter->next;
  // Must come before pAfter->next changes, because it reaches the old successor through that
  // pointer.
  pAfter->next->prev = pNode;
  pAfter->next = pNode;
}

void listInsertBefore(ToolListNode* pNode, ToolListNode* pBefore) {
  if (!pNode) toolAssertFail(kSource, __LINE__, "pNode");
  if (!pBefore) toolAssertFail(kSource, __LINE__, "pBefore");
  if (!pBefore->prev) toolAssertFail(kSource, __LINE__, "pBefore->prev");
  if (!pBefore->next) toolAssertFail(kSource, __LINE__, "pBefore->next");
  pNode->next = pBefore;
  pNode->prev = pBefore->prev;
  pBefore->prev->next = pNode;
  pBefore->prev = pNode;
}

void listRemove(ToolListNode* pNode) {
  if (!pNode) toolAssertFail(kSource, __LINE__, "pNode");
  if (!pNode->prev) toolAssertFail(kSource, __LINE__, "pNode->prev");
  if (!pNode->next) toolAssertFail(kSource, __LINE__, "pNode->next");
  // The removed node keeps its own stale links, so it must not be removed twice.
  pNode->prev->next = pNode->next;
  pNode->next->prev = pNode->prev;
}

ToolListNode* listPopFirst(ToolListNode* pList) {
  if (!pList) toolAssertFail(kSource, __LINE__, "pList");
  if (!pList->next) toolAssertFail(kSource, __LINE__, "pList->next");
  ToolListNode* first = pList->next;
  if (first == pList) return nullptr;
  listRemove(first);
  return first;
}

// Frees each node by its link address, so nodes have to come from kvAllocateMemory with the link
// as their first member. Stored values are not freed, and the head remains as an empty list.
void listFreeAll(ToolListNode* pList) {
  ToolListNode* node;
  while ((node = listPopFirst(pList)) != nullptr) kvFreeMemory(node);
}

int listCount(const ToolListNode* pList) {
  if (!pList) toolAssertFail(kSource, __LINE__, "pList");
  int n = 0;
  for (const ToolListNode* node = pList->next; node != pList; node = node->next) {
    if (!node) toolAssertFail(kSource, __LINE__, "pNode->next");
    ++n;
  }
  return n;
}

static ToolValueNode* newValueNode(void* value) {
  auto* node = static_cast<ToolValueNode*>(kvAllocateMemory(sizeof(ToolValueNode)));
  if (!node) return nullptr;
  node->link.next = nullptr;
  node->link.prev = nullptr;
  node->value = value;
  return node;
}

int32_t listInsertValueAfter(ToolListNode* pAfter, void* value) {
  if (!pAfter) toolAssertFail(kSource, __LINE__, "pAfter");
  ToolValueNode* node = newValueNode(value);
  if (!node) return RC_NO_MEMORY;
  // With the head as pAfter, the value becomes the first in the list.
  listInsertAfter(pAfter, &node->link);
  return RC_OK;
}

int32_t listInsertValueBefore(void* value, ToolListNode* pBefore) {
  if (!pBefore) toolAssertFail(kSource, __LINE__, "pBefore");
  ToolValueNode* node = newValueNode(value);
  if (!node) return RC_NO_MEMORY;
  // With the head as pBefore, the value goes to the end of the list, since the head's prev is the
  // last node.
  listInsertBefore(&node->link, pBefore);
  return RC_OK;
}
