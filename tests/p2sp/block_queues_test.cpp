#include "p2sp/block_queues.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// Blocks 1..count of `size` bytes each, as the block table hands them over: file order.
std::vector<BlockRecord> Blocks(int count, int64_t size = 1) {
  std::vector<BlockRecord> blocks;
  for (int id = 1; id <= count; ++id) {
    BlockRecord block;
    block.blockId = BlockId(id);
    block.blockPos = (id - 1) * size;
    block.blockSize = size;
    blocks.push_back(block);
  }
  return blocks;
}

// One step of a thread's life with the queues: take a block (continuing after
// `block` when given; kSelectAlong as a thread that reads from peers), finish
// `block`, or give `block` back.
enum class Op { kSelect, kSelectAlong, kFinish, kThrowBack };
struct Step {
  Op op;
  int block;      // kSelect: the block the thread just read to its end (0: none)
  int expected;   // kSelect: the block handed out
};

struct ChoiceCase {
  const char* name;
  int blocks;
  std::vector<Step> steps;
  int64_t blockSize = 1;
};

void RunSteps(const ChoiceCase& c) {
  SCOPED_TRACE(c.name);
  CBlockQueues queues;
  queues.Fill(Blocks(c.blocks, c.blockSize));
  std::vector<BlockRecord> taken(static_cast<size_t>(c.blocks) + 1);
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    switch (step.op) {
      case Op::kSelect:
      case Op::kSelectAlong: {
        BlockRecord block;
        ASSERT_TRUE(queues.Select(block, BlockId(step.block), step.op == Op::kSelectAlong));
        EXPECT_EQ(block.blockId.Value(), step.expected);
        EXPECT_EQ(block.reference, 1);
        EXPECT_FALSE(queues.IsFree(block.blockId));
        taken[static_cast<size_t>(block.blockId.Value())] = block;
        break;
      }
      case Op::kFinish:
        EXPECT_TRUE(queues.Finish(BlockId(step.block)));
        EXPECT_FALSE(queues.IsFree(BlockId(step.block)));
        break;
      case Op::kThrowBack:
        queues.ThrowBack(taken[static_cast<size_t>(step.block)]);
        EXPECT_TRUE(queues.IsFree(BlockId(step.block)));
        break;
    }
  }
}

TEST(BlockQueuesTest, ChoiceLeavesEachThreadARunOfItsOwn) {
  const Op S = Op::kSelect;
  const Op F = Op::kFinish;
  const Op T = Op::kThrowBack;
  const ChoiceCase cases[] = {
      // Ten highest first, then the head of the rest (nobody reads into block 1), then
      // the middle of what is left behind the thread on block 1.
      {"highest first, then runs",
       25,
       {{S, 0, 25}, {S, 0, 24}, {S, 0, 23}, {S, 0, 22}, {S, 0, 21}, {S, 0, 20}, {S, 0, 19},
        {S, 0, 18}, {S, 0, 17}, {S, 0, 16}, {S, 0, 1}, {S, 0, 9}, {S, 0, 5}}},
      // A thread that read a block to its end reads on, before the highest set too.
      {"successor preferred",
       25,
       {{S, 0, 25}, {S, 3, 4}, {S, 4, 5}, {S, 0, 24}, {S, 24, 23}}},
      // The successor is taken by another thread: a new run, in the middle of the
      // longest one behind a block being read (3 is being read: 4..20; then 5..11 and
      // 14..20 are as long, and the first is taken).
      {"successor taken, middle of the longest run",
       30,
       {{S, 0, 30}, {S, 0, 29}, {S, 0, 28}, {S, 0, 27}, {S, 0, 26}, {S, 0, 25}, {S, 0, 24},
        {S, 0, 23}, {S, 0, 22}, {S, 0, 21}, {S, 0, 1}, {S, 1, 2}, {S, 2, 3}, {S, 21, 12},
        {S, 3, 4}, {S, 12, 13}, {S, 30, 8}}},
      // Nobody reads into a run that follows a finished block: it is started at its head.
      {"run after a finished block starts at its head",
       20,
       {{S, 0, 20}, {S, 0, 19}, {S, 0, 18}, {S, 0, 17}, {S, 0, 16}, {S, 0, 15}, {S, 0, 14},
        {S, 0, 13}, {S, 0, 12}, {S, 0, 11}, {S, 0, 1}, {S, 1, 2}, {F, 2, 0}, {S, 0, 3},
        {F, 1, 0}, {S, 3, 4}, {F, 3, 0}, {S, 0, 8}}},
      // A block given back is free again, for its predecessor's thread to read on into.
      {"thrown back block is continued",
       12,
       {{S, 0, 12}, {S, 0, 11}, {S, 0, 10}, {S, 0, 9}, {S, 0, 8}, {S, 0, 7}, {S, 0, 6},
        {S, 0, 5}, {S, 0, 4}, {S, 0, 3}, {S, 0, 1}, {S, 0, 2}, {T, 2, 0}, {S, 1, 2}}},
  };
  for (const ChoiceCase& c : cases) RunSteps(c);
}

// Threads that read from peers start their runs a few blocks apart, close behind one
// another, so the file fills from its start and its digest can follow; where no block
// has that room, the longest run decides as for the others.
TEST(BlockQueuesTest, PeerThreadsMoveAlongTogether) {
  const Op S = Op::kSelect;
  const Op A = Op::kSelectAlong;
  const Op F = Op::kFinish;
  // The gap is a number of bytes: small blocks make it more blocks, never none.
  const int64_t kAlong = CBlockQueues::kAlongBytes;
  const std::pair<int64_t, int> gaps[] = {
      {kAlong / 16, 16}, {kAlong / 64, 64}, {kAlong / 5, 6}, {kAlong, 1}, {4 * kAlong, 1}};
  for (const auto& [blockSize, blocks] : gaps) {
    EXPECT_EQ(CBlockQueues::AlongGap(blockSize), blocks) << blockSize;
  }
  // Blocks of a quarter of the gap: four blocks apart.
  const int64_t blockSize = kAlong / 4;
  const int gap = CBlockQueues::AlongGap(blockSize);
  ASSERT_EQ(gap, 4);
  // After the highest ten: 1, then a gap further each (the gap's free blocks behind
  // each start). The thread on 1 reads on to the block before the second start, finds
  // that taken, and starts a gap past the last start: every free block before that has
  // a block being read within the gap before it.
  const int blocks = 5 * gap + 20;
  ChoiceCase along{"starts a gap apart, then past the last", blocks, {}, blockSize};
  for (int id = blocks; id > blocks - 10; --id) along.steps.push_back({S, 0, id});
  for (int thread = 0; thread < 4; ++thread) along.steps.push_back({A, 0, thread * (gap + 1) + 1});
  for (int id = 1; id <= gap; ++id) {
    along.steps.insert(along.steps.end(), {{F, id, 0}, {A, id, id + 1}});
  }
  along.steps.insert(along.steps.end(), {{F, gap + 1, 0}, {A, gap + 1, 4 * gap + 5}});
  RunSteps(along);
  // Only two free blocks and a thread on the first: the longest run's rule.
  RunSteps({"no room: the longest run decides",
            12,
            {{S, 0, 12}, {S, 0, 11}, {S, 0, 10}, {S, 0, 9}, {S, 0, 8}, {S, 0, 7}, {S, 0, 6},
             {S, 0, 5}, {S, 0, 4}, {S, 0, 3}, {A, 0, 1}, {A, 0, 2}}});
}

TEST(BlockQueuesTest, EverythingTakenSharesTheFirstBlockBeingRead) {
  CBlockQueues queues;
  queues.Fill(Blocks(3));
  BlockRecord block;
  for (int expected : {3, 2, 1}) {
    ASSERT_TRUE(queues.Select(block, BlockId(2)));
    EXPECT_EQ(block.blockId.Value(), expected);
  }
  // Its successor is being read already: the first block being read is shared.
  ASSERT_TRUE(queues.Select(block, BlockId(1)));
  EXPECT_EQ(block.blockId.Value(), 3);
  EXPECT_EQ(block.reference, 2);
  for (int id : {1, 2, 3}) EXPECT_TRUE(queues.Finish(BlockId(id)));
  EXPECT_FALSE(queues.Select(block));
}

TEST(BlockQueuesTest, IsFreeOnlyForBlocksWaitingToBeTaken) {
  CBlockQueues queues;
  queues.SetFinished({BlockId(2)});
  std::vector<BlockRecord> blocks = Blocks(4);
  blocks.erase(blocks.begin() + 1);  // block 2 is finished
  queues.Fill(blocks);
  EXPECT_FALSE(queues.IsFree(BlockId()));
  EXPECT_TRUE(queues.IsFree(BlockId(1)));
  EXPECT_FALSE(queues.IsFree(BlockId(2)));
  EXPECT_TRUE(queues.IsFree(BlockId(4)));
  EXPECT_FALSE(queues.IsFree(BlockId(5)));
  BlockRecord block;
  ASSERT_TRUE(queues.Select(block));
  EXPECT_EQ(block.blockId.Value(), 4);
  EXPECT_FALSE(queues.IsFree(BlockId(4)));
}

// A thread whose block nobody can serve takes the first free block a source holds:
// the ready ones first, then the backlog in file order; never a block taken or
// finished, and nothing when no free block qualifies.
TEST(BlockQueuesTest, SelectWhereTakesTheFirstFreeBlockWanted) {
  struct Case {
    const char* name;
    std::vector<int> wanted;
    int expected;  // 0: none
  };
  // 12 blocks: 12..3 ready (highest first), 1 and 2 in the backlog; 12 is taken and
  // 11 finished before each case.
  const Case cases[] = {
      {"a backlog block", {2}, 2},
      {"ready before backlog", {1, 4}, 4},
      {"highest ready first", {3, 5}, 5},
      {"taken or finished only", {11, 12}, 0},
      {"nothing wanted", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CBlockQueues queues;
    queues.Fill(Blocks(12));
    BlockRecord block;
    ASSERT_TRUE(queues.Select(block));
    ASSERT_EQ(block.blockId.Value(), 12);
    ASSERT_TRUE(queues.Select(block));
    ASSERT_TRUE(queues.Finish(BlockId(11)));
    const auto wanted = [&c](BlockId id) {
      return std::find(c.wanted.begin(), c.wanted.end(), id.Value()) != c.wanted.end();
    };
    ASSERT_EQ(queues.SelectWhere(block, wanted), c.expected != 0);
    if (c.expected == 0) continue;
    EXPECT_EQ(block.blockId.Value(), c.expected);
    EXPECT_EQ(block.reference, 1);
    EXPECT_FALSE(queues.IsFree(block.blockId));
  }
}

// Scattered starts: the highest ten still come first, in a drawn order; each new run
// of reads starts at a block drawn from the longest free run (its second half when a
// thread reads on into it); the block after a thread's last keeps its place; and
// different seeds spread their choices.
TEST(BlockQueuesTest, ScatteredStartsStayInTheLongestRunAndDiffer) {
  std::set<int> firstStarts;
  std::set<int> firstHighest;
  for (uint32_t seed = 1; seed <= 16; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    CBlockQueues queues;
    queues.SetScatter(seed);
    queues.Fill(Blocks(40));  // 40..31 ready, 1..30 in the backlog
    BlockRecord block;
    std::set<int> highest;
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(queues.Select(block));
      highest.insert(block.blockId.Value());
      if (i == 0) firstHighest.insert(block.blockId.Value());
    }
    EXPECT_EQ(highest.size(), 10u);
    EXPECT_EQ(*highest.begin(), 31);
    ASSERT_TRUE(queues.Select(block));
    const int first = block.blockId.Value();
    EXPECT_GE(first, 1);
    EXPECT_LE(first, 30);
    firstStarts.insert(first);
    if (first == 30) continue;  // its successor is taken: a case of its own below
    ASSERT_TRUE(queues.Select(block, BlockId(first)));
    EXPECT_EQ(block.blockId.Value(), first + 1);
    // Blocks 1..first-1 and first+2..30 are free; a new start lands in the longer of
    // the two, in its second half when the thread on first+1 reads on into it.
    // (A first start at 30 leaves one run and nothing to tell apart.)
    ASSERT_TRUE(queues.Select(block));
    const int below = first - 1;
    const int above = 30 - (first + 1);
    if (above > below) {
      EXPECT_GE(block.blockId.Value(), first + 2 + above / 2);
      EXPECT_LE(block.blockId.Value(), 30);
    } else {
      EXPECT_GE(block.blockId.Value(), 1);
      EXPECT_LE(block.blockId.Value(), below);
    }
  }
  EXPECT_GT(firstStarts.size(), 4u);
  EXPECT_GT(firstHighest.size(), 4u);
}

// Scattered, a block wanted for a reason (a source holds it, nobody else has it) is a
// drawn one of the free blocks wanted: clients with the same knowledge do not all
// take the same one. Never a block taken, finished or not wanted.
TEST(BlockQueuesTest, ScatteredSelectWhereDrawsAmongTheBlocksWanted) {
  std::set<int> chosen;
  for (uint32_t seed = 1; seed <= 16; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    CBlockQueues queues;
    queues.SetScatter(seed);
    queues.Fill(Blocks(20));
    BlockRecord block;
    ASSERT_TRUE(queues.SelectWhere(block, [](BlockId id) { return id.Value() == 4; }));
    ASSERT_TRUE(queues.Finish(BlockId(4)));
    // Odd blocks wanted, and 4 (finished) too.
    const auto wanted = [](BlockId id) { return id.Value() % 2 == 1 || id.Value() == 4; };
    std::set<int> taken;
    while (queues.SelectWhere(block, wanted)) {
      EXPECT_TRUE(block.blockId.Value() % 2 == 1) << block.blockId.Value();
      EXPECT_TRUE(taken.insert(block.blockId.Value()).second);
      if (taken.size() == 1) chosen.insert(block.blockId.Value());
    }
    EXPECT_EQ(taken.size(), 10u);
  }
  EXPECT_GT(chosen.size(), 4u);
}

// Peers are looked for by the blocks taken next: the highest not yet taken, then the
// blocks after those being read, then the rest in file order.
TEST(BlockQueuesTest, ReadyListFollowsTheChoice) {
  CBlockQueues queues;
  queues.Fill(Blocks(14));
  BlockRecord block;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(queues.Select(block));  // 14..5
  ASSERT_TRUE(queues.Select(block));
  ASSERT_EQ(block.blockId.Value(), 1);
  std::vector<BlockRecord> ready;
  queues.CopyReady(ready);
  std::vector<int> ids;
  for (const BlockRecord& r : ready) ids.push_back(r.blockId.Value());
  EXPECT_EQ(ids, (std::vector<int>{2, 3, 4}));
}

}  // namespace

// Readers of server runs: each run is claimed as it starts, so the next reader starts
// after it and the file is shared in even runs from the first block on (the highest
// blocks in the last run); a reader goes on into its own claim, and the blocks the
// others claim are never a new run's start.
TEST(BlockQueuesTest, RunReadersShareTheFileInEvenClaimedRuns) {
  CBlockQueues queues;
  queues.Fill(Blocks(64));
  std::vector<int> starts;
  std::vector<int> lasts;
  for (int owner = 1; owner <= 4; ++owner) {
    const RunReader reader{owner, 4, 32, 2};
    BlockRecord block;
    ASSERT_TRUE(queues.Select(block, BlockId(), false, &reader));
    starts.push_back(block.blockId.Value());
    // What the reader's answer asks for: its claim, as it stands.
    lasts.push_back(queues.ClaimRun(owner, block.blockId, 32, 4, [](BlockId) { return true; }).Value());
  }
  EXPECT_EQ(starts, (std::vector<int>{1, 17, 33, 49}));
  EXPECT_EQ(lasts, (std::vector<int>{16, 32, 48, 64}));
  // Reader 1 reads on into its claim; nobody else may start there.
  const RunReader first{1, 4, 32, 2};
  BlockRecord block;
  ASSERT_TRUE(queues.Select(block, BlockId(1), false, &first));
  EXPECT_EQ(block.blockId.Value(), 2);
}

// With every free block claimed, a reader without work splits the longest claimed
// stretch, taking its second half, but only one at least as long as its minimum; a
// shorter one is left to its claimer, and the reader waits (nothing stalls).
TEST(BlockQueuesTest, ClaimedStretchIsSplitOnlyWhenLongEnough) {
  struct Case {
    int minSplit;
    bool splits;
    int expected;  // the block handed out when it splits
  };
  for (const Case& c : {Case{4, true, 5}, Case{8, true, 5}, Case{9, false, 0}}) {
    SCOPED_TRACE(c.minSplit);
    CBlockQueues queues;
    queues.Fill(Blocks(9));
    const RunReader owner{1, 1, 32, c.minSplit};
    BlockRecord first;
    ASSERT_TRUE(queues.Select(first, BlockId(), false, &owner));
    ASSERT_EQ(first.blockId.Value(), 1);
    // Reader 1 alone claimed blocks 2..9.
    EXPECT_EQ(queues.ClaimRun(1, first.blockId, 32, 1, [](BlockId) { return true; }).Value(), 9);
    const RunReader other{2, 2, 32, c.minSplit};
    EXPECT_EQ(queues.WorkFor(60000, &other), c.splits);
    // A reader that is not behind on anything finds its work in the claim it holds.
    EXPECT_TRUE(queues.WorkFor(60000, &owner));
    if (!c.splits) {
      // Reader 1 is between blocks: nothing is being read, so its claim, however
      // short, is split rather than leaving the other reader without a block.
      ASSERT_TRUE(queues.Finish(first.blockId));
      EXPECT_TRUE(queues.WorkFor(60000, &other));
      BlockRecord split;
      ASSERT_TRUE(queues.Select(split, BlockId(), false, &other));
      EXPECT_EQ(split.blockId.Value(), 6);
      continue;
    }
    BlockRecord split;
    ASSERT_TRUE(queues.Select(split, BlockId(), false, &other));
    EXPECT_EQ(split.blockId.Value(), c.expected + 1);
    EXPECT_EQ(split.reference, 1);
    // The second half is the splitter's to claim now, the first half stays reader 1's.
    EXPECT_EQ(queues.ClaimRun(2, split.blockId, 32, 2, [](BlockId) { return true; }).Value(), 9);
    EXPECT_EQ(queues.ClaimRun(1, BlockId(1), 32, 2, [](BlockId) { return true; }).Value(), 5);
  }
}

// Every block is being read: a thread without one has nothing to do while the blocks
// move on, and shares the one that moved least recently once something stalls.
TEST(BlockQueuesTest, EndGameWaitsForABlockThatStalls) {
  CBlockQueues queues;
  queues.Fill(Blocks(2));
  BlockRecord a;
  BlockRecord b;
  ASSERT_TRUE(queues.Select(a));
  ASSERT_TRUE(queues.Select(b));
  EXPECT_FALSE(queues.WorkFor(60000));
  b.downloadedSize = 1;
  queues.UpdateProgress(b);  // b moves on; a does not
  EXPECT_TRUE(queues.WorkFor(0));
  BlockRecord shared;
  ASSERT_TRUE(queues.Select(shared));
  EXPECT_EQ(shared.blockId, a.blockId);
  EXPECT_EQ(shared.reference, 2);
}
