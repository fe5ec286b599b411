#include <gtest/gtest.h>

#include "frontend/platform/json.h"
#include "frontend/ui/viewer/viewer.h"

namespace orvik {
namespace {

TEST(ViewerState, ToolbarFollowsRunStateControlAndRecording) {
  struct Case {
    ToolbarFacts facts;
    std::vector<int> shown, hidden;
  } cases[] = {
      {{"running", "", false, false}, {105, 112, 119, 107, 114, 118, 121, 122, 123, 124}, {101, 106, 113, 108, 111}},
      {{"running", "recording", true, false}, {106, 113, 119}, {105, 112, 101}},
      {{"stopped", "", false, false}, {101, 107, 114}, {105, 106, 112, 113, 119}},
      {{"failed", "", false, false}, {101}, {119}},
      {{"starting", "", false, true}, {101}, {105, 119}},
      {{"running", "finalizing", false, false}, {113}, {112}},
  };
  for (const Case& c : cases) {
    for (int id : c.shown) EXPECT_TRUE(viewer_action_visible(id, c.facts)) << c.facts.run_state << " " << id;
    for (int id : c.hidden) EXPECT_FALSE(viewer_action_visible(id, c.facts)) << c.facts.run_state << " " << id;
  }
}

TEST(ViewerState, StatusLine) {
  const Json::Value settings = decode(R"({"name":"Test VM"})");
  EXPECT_EQ(viewer_status_line("1.1.1", settings, decode(R"({"state":"running"})"), decode(R"({"state":"idle"})"), true),
            "orvik 1.1.1 · Test VM · Running · Control keyboard & mouse · F12 · Start recording: idle");
  EXPECT_EQ(viewer_status_line("1.1.1", settings, decode(R"({"state":"stopping"})"), Json::Value(), false),
            "orvik 1.1.1 · Test VM · Unknown · View only · Start recording: ");
  EXPECT_EQ(viewer_status_line("2", Json::Value(), Json::Value(), Json::Value(), false),
            "orvik 2 ·  · Unknown · View only · Start recording: ");
}

}  // namespace
}  // namespace orvik
