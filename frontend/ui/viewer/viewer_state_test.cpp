/*
 * The toolbar rules and the status line are pure functions of their arguments, so the tests need
 * no window. Each toolbar case fills the facts by position and lists action ids expected to be
 * shown or hidden; ids in neither list are not checked. The status line is compared as whole
 * strings, separators included.
 */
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

// The device panel's actions: shown only while it is open, insert or eject
// by the selected device's media, and pressable by selection and state.
TEST(ViewerState, DevicePanelActions) {
  // A device with media is selected, yet the closed panel hides its actions.
  ToolbarFacts closed{"stopped", "", false, false, false, true, true};
  for (int id : {108, 109, 110, 117, 120, 111, 115, 116}) EXPECT_FALSE(viewer_action_visible(id, closed)) << id;
  // With nothing selected there is no media either, so 108 is the one shown of the pair 108 and
  // 109, but it cannot be pressed.
  ToolbarFacts empty{"stopped", "", false, false, true, false, false};
  for (int id : {108, 110, 117, 120}) EXPECT_TRUE(viewer_action_visible(id, empty)) << id;
  for (int id : {109, 111, 115, 116}) EXPECT_FALSE(viewer_action_visible(id, empty)) << id;
  EXPECT_FALSE(viewer_action_enabled(108, empty));
  EXPECT_FALSE(viewer_action_enabled(120, empty));
  EXPECT_TRUE(viewer_action_enabled(110, empty));
  // Shows that visible and enabled differ: the open panel shows 110, but the running machine keeps
  // it disabled.
  ToolbarFacts full{"running", "", false, false, true, true, true};
  EXPECT_TRUE(viewer_action_visible(109, full));
  EXPECT_FALSE(viewer_action_visible(108, full));
  EXPECT_TRUE(viewer_action_enabled(109, full));
  EXPECT_FALSE(viewer_action_enabled(110, full)) << "devices are added to a stopped machine";
}

TEST(ViewerState, StatusLine) {
  const Json::Value settings = decode(R"({"name":"Test VM"})");
  EXPECT_EQ(viewer_status_line("1.1.1", settings, decode(R"({"state":"running"})"), decode(R"({"state":"idle"})"), true),
            "orvik 1.1.1 · Test VM · Running · Control keyboard & mouse · F12 · Start recording: idle");
  // A state without a label of its own reads Unknown, and a null recording leaves nothing after
  // the colon.
  EXPECT_EQ(viewer_status_line("1.1.1", settings, decode(R"({"state":"stopping"})"), Json::Value(), false),
            "orvik 1.1.1 · Test VM · Unknown · View only · Start recording: ");
  // An engine that stopped on an error while its runtime runs.
  EXPECT_EQ(viewer_status_line("1.1.1", settings,
                               decode(R"({"state":"running","execution_state":"internal-error","health":"attention"})"),
                               decode(R"({"state":"idle"})"), false),
            "orvik 1.1.1 · Test VM · Needs attention (internal-error) · View only · Start recording: idle");
  // With null JSON throughout, the name is empty but its separators stay, hence the two spaces
  // between the dots.
  EXPECT_EQ(viewer_status_line("2", Json::Value(), Json::Value(), Json::Value(), false),
            "orvik 2 ·  · Unknown · View only · Start recording: ");
}

}  // namespace
}  // namespace orvik
