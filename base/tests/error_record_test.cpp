/*
 * Checks that a chain of error records keeps its newest record at a fixed head address and that a
 * new message is followed by the older ones, up to a size limit. The first two tests hand the
 * pointer returned by one push to the next and free the whole chain once at the end. The last
 * covers the per-thread state that holds such a chain.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "base/error/error_record.h"

namespace D = Corvane::Debug;

TEST(ErrorRecord, EachPushCarriesTheOlderMessages) {
  D::ErrorRecord* head = D::PushErrorRecord(nullptr, 2, "a", 7);
  ASSERT_NE(head, nullptr);
  D::ErrorRecord* const address = head;
  EXPECT_STREQ(head->message, "[0] err=2 text=a\n");
  head = D::PushErrorRecord(head, 3, "b", 1);
  // The head stays where it is: the push puts the old content into a node behind it, so a pointer
  // to the head remains valid but now shows "b".
  EXPECT_EQ(head, address);
  EXPECT_STREQ(head->message, "[1] err=3 text=b\n[0] err=2 text=a\n");
  EXPECT_STREQ(head->text, "b");
  EXPECT_EQ(head->code, 3);
  EXPECT_EQ(head->flag, 1u);
  ASSERT_NE(head->next, nullptr);
  EXPECT_STREQ(head->next->text, "a");
  EXPECT_EQ(head->next->flag, 7u);
  EXPECT_EQ(head->next->next, nullptr);
  // A null text counts as empty.
  head = D::PushErrorRecord(head, 4, nullptr, 0);
  EXPECT_EQ(std::string(head->message).substr(0, 17), "[2] err=4 text=\n[");
  D::FreeErrorRecords(head);
  D::FreeErrorRecords(nullptr);
}

TEST(ErrorRecord, ChainIsCutToSixteenAndMessagesTo4095) {
  D::ErrorRecord* head = nullptr;
  for (int i = 0; i < 20; ++i) head = D::PushErrorRecord(head, i, "step", 0);
  int count = 0;
  const D::ErrorRecord* last = head;
  for (const D::ErrorRecord* r = head; r; r = r->next) {
    ++count;
    last = r;
  }
  // Twenty pushes give depths 0 to 19; keeping 16 drops 0 to 3, so the tail has depth 4, and depth
  // goes on counting past the cut.
  EXPECT_EQ(count, 16);
  EXPECT_EQ(head->depth, 19);
  EXPECT_EQ(last->depth, 4);

  const std::string huge(10000, 'z');
  head = D::PushErrorRecord(head, 5, huge.c_str(), 0);
  EXPECT_EQ(std::strlen(head->message), 4095u);
  // Only message is capped; text keeps all 10000 characters.
  EXPECT_EQ(std::strlen(head->text), huge.size());
  head = D::PushErrorRecord(head, 6, "after", 0);
  EXPECT_EQ(std::strlen(head->message), 4095u);
  EXPECT_EQ(std::string(head->message).substr(0, 21), "[21] err=6 text=after");
  D::FreeErrorRecords(head);
}

TEST(ErrorRecord, ThreadStateIsPerThread) {
  Corvane::File::ThreadError* mine = Corvane::File::GetThreadError();
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine, Corvane::File::GetThreadError());
  EXPECT_EQ(mine->lastError, 0u);
  mine->records = D::PushErrorRecord(mine->records, 1, "main", 0);
  Corvane::File::ThreadError* other = nullptr;
  std::thread t([&] {
    other = Corvane::File::GetThreadError();
    other->records = D::PushErrorRecord(other->records, 2, "other", 0);
  });
  t.join();  // its state is destroyed with the thread (ASan checks the leak)
  EXPECT_NE(other, mine);
  EXPECT_STREQ(mine->records->text, "main");
}
