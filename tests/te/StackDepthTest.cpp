// The stack-depth figure's reader: call edges from relocations (direct calls
// and calls through function tables), calls through pointers handed in as
// leaves, recursion and realigned frames reported.
#include "StackDepth.h"
#include "TeFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Checks the call graph and worst-case stack depth that the figures code reads from a compiled
// object. SetUp reads CallGraph.o afresh before each test, so graph_ is never shared between
// tests. The graph links functions by index, so the helpers turn names into indexes and back, and
// the tests can speak of functions by name. One test checks the edges, one the depth sum, one the
// recursion flag.
class StackDepth : public ::testing::Test {
protected:
  void SetUp() override { graph_ = figures::readStackGraph({tetest::fixturePath("CallGraph.o")}); }

  size_t index(const std::string &name) const {
    auto it = std::find_if(graph_.functions.begin(), graph_.functions.end(),
                           [&](const figures::StackFunction &f) { return f.name == name; });
    EXPECT_NE(it, graph_.functions.end()) << name;
    return static_cast<size_t>(it - graph_.functions.begin());
  }
  const figures::StackFunction &function(const std::string &name) const {
    return graph_.functions[index(name)];
  }
  std::vector<std::string> names(const std::vector<size_t> &indexes) const {
    std::vector<std::string> out;
    for (size_t i : indexes) {
      out.push_back(graph_.functions[i].name);
    }
    // Sorted so that the expected lists don't depend on the order in which edges were found.
    std::sort(out.begin(), out.end());
    return out;
  }

  figures::StackGraph graph_;
};

} // namespace

TEST_F(StackDepth, EdgesComeFromCallsAndFunctionTables) {
  using Names = std::vector<std::string>;
  // Services->Call has no relocation: a leaf. RunHooks reaches both hooks
  // through mHooks.
  EXPECT_EQ(names(function("Root").callees), (Names{"Aligned", "Leaf", "RunHooks"}));
  EXPECT_EQ(names(function("RunHooks").callees), (Names{"HookA", "HookB"}));
  EXPECT_EQ(names(function("HookA").callees), (Names{"Leaf"}));
  EXPECT_TRUE(function("Leaf").callees.empty());
  // A callee the object doesn't define has no index to link to, so it is kept by name.
  EXPECT_EQ(function("Ping").unresolved, (Names{"Missing"}));
  for (const auto &f : graph_.functions) {
    EXPECT_TRUE(f.hasFrame) << f.name;
  }
}

TEST_F(StackDepth, WorstPathSumsFramesAndReturnAddresses) {
  auto cost = [&](const char *name) {
    const auto &f = function(name);
    // The 4 is the return address a call pushes on a 32-bit stack.
    return f.frame + f.realignSlack + 4;
  };
  EXPECT_GT(function("Aligned").realignSlack, 0u) << "16-byte aligned local on a 4-byte stack";
  EXPECT_EQ(function("Leaf").realignSlack, 0u);

  figures::StackPath path = figures::worstPath(graph_, index("Root"));
  EXPECT_FALSE(path.recursive);
  uint32_t viaHooks = cost("Root") + cost("RunHooks") + cost("HookA") + cost("Leaf");
  uint32_t viaAligned = cost("Root") + cost("Aligned");
  // HookB and Root's direct call to Leaf are left out of the maximum, so this also demands that
  // neither gives a deeper path.
  EXPECT_EQ(path.depth, std::max(viaHooks, viaAligned));
  // Frame sizes are up to the compiler, so the route is compared only when the hook chain is the
  // deepest.
  if (viaHooks >= viaAligned) {
    std::vector<size_t> expected = {index("Root"), index("RunHooks"), index("HookA"),
                                    index("Leaf")};
    EXPECT_EQ(path.path, expected);
  }
}

TEST_F(StackDepth, RecursionIsReported) {
  EXPECT_TRUE(figures::worstPath(graph_, index("Ping")).recursive);
  EXPECT_FALSE(figures::worstPath(graph_, index("HookA")).recursive);
}
