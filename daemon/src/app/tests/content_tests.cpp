// The window's drawing on an ImGui context without a GPU: each test lays
// out real frames (fonts built, fixed display size), drives the mouse and
// keyboard through ImGui's input, and inspects what the frames recorded:
// the text ImGui logged (its log-to-clipboard capture), the items' rectangles, the tables and the vertex
// colours of the draw lists.
#define IMGUI_DEFINE_MATH_OPERATORS
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "app/content.hpp"
#include "app/style.hpp"
#include "app/window_app.hpp"
#include "fake_services.hpp"

namespace tessarel::app {
namespace {

// Stands in for the system clipboard that share links are written to. It keeps each copied text in
// order, so a test can compare the whole list and notice a missing, doubled or altered copy. It is
// separate from ImGui's own clipboard, which the fixture uses to capture the drawn text.
struct RecordingClipboard : Clipboard {
  std::vector<std::string> copied;
  void copy(const std::string& text) override { copied.push_back(text); }
};

// A snapshot of one drawn frame. It holds copies, not pointers into ImGui, so a test can keep one
// frame and compare it with later ones.
struct Frame {
  std::string text;  // everything ImGui logged while drawing
  Probe probe;
  std::vector<ImDrawVert> vertices;

  // Opaque vertex colours inside `rect`.
  std::set<ImU32> colors_in(const ProbeItem& item) const {
    std::set<ImU32> out;
    // ImRect::Contains includes the minimum edge and excludes the maximum one. The alpha test
    // drops the transparent fringe vertices that anti-aliasing adds, whose colours never show at
    // full strength.
    const ImRect rect(item.min, item.max);
    for (const auto& v : vertices) {
      if ((v.col >> IM_COL32_A_SHIFT) == 0xFF && rect.Contains(v.pos)) out.insert(v.col);
    }
    return out;
  }
  // Unlike colors_in, this looks at the whole frame and compares all four channels, so a colour
  // with another alpha does not match.
  bool has_color(ImU32 c) const {
    return std::any_of(vertices.begin(), vertices.end(), [&](const ImDrawVert& v) { return v.col == c; });
  }
};

// Runs the window without its worker. Tests feed log lines in through log_tx_, frame() draws and
// snapshots the window, and the orders that clicks produce wait in cmd_rx_ until commands() takes
// them out. Input set on ImGuiIO takes effect only with the next frame().
class Window : public ::testing::Test {
protected:
  void SetUp() override {
    ctx_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Without the two file names ImGui neither loads nor writes settings or log files, so no state
    // passes from one run to the next.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = ImVec2(980.0f, 620.0f);
    // A fixed time step makes ImGui's clock depend only on the number of frames drawn, so timed
    // effects such as the text cursor's blinking repeat exactly.
    io.DeltaTime = 1.0f / 60.0f;
    auto [ctx, crx] = runtime::make_channel<WorkerCommand>();
    auto [ltx, lrx] = runtime::make_channel<std::string>();
    cmd_rx_.emplace(std::move(crx));
    log_tx_.emplace(std::move(ltx));
    // The default-constructed std::thread means that no worker runs, so nothing competes with
    // commands() for the orders.
    app_ = std::make_unique<DaemonApp>(std::move(lrx), std::move(ctx), std::make_shared<LogList>(), std::thread());
    app_->text_styles = install_window_style();
    unsigned char* pixels = nullptr;
    int w = 0;
    int h = 0;
    // The pixels themselves are not used; the call makes ImGui build the font atlas, which
    // NewFrame needs when no renderer back end does it. It has to follow install_window_style,
    // which sets up the fonts.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    add_service_row(*app_);
    // Tables fit their columns over their first frames.
    frame();
    frame();
  }
  void TearDown() override {
    // The app goes before the context, so nothing it does while being destroyed can meet a context
    // that is already gone.
    app_.reset();
    ImGui::DestroyContext(ctx_);
  }

  Frame frame() {
    Frame f;
    // LogFinish writes to the clipboard only if something was logged. Clearing it first keeps a
    // frame that logs nothing from returning the previous frame's text.
    ImGui::SetClipboardText("");
    ImGui::NewFrame();
    // The log ends with the panel's window and lands on ImGui's own
    // clipboard (no back end here; share links go to clipboard_).
    ImGui::LogToClipboard();
    update_window(*app_, clipboard_, &f.probe);
    // Does nothing if the end of the panel's window has already finished the log; otherwise it
    // closes it, so the text can be read on the next line.
    ImGui::LogFinish();
    f.text = ImGui::GetClipboardText();
    ImGui::Render();
    const ImDrawData* data = ImGui::GetDrawData();
    // ImGui reuses its draw lists in the next frame, so the vertices of every list are copied out
    // now.
    for (int i = 0; i < data->CmdListsCount; ++i) {
      const auto& vtx = data->CmdLists[i]->VtxBuffer;
      f.vertices.insert(f.vertices.end(), vtx.begin(), vtx.end());
    }
    // item() and click() look up positions here, so they work on the most recently drawn layout.
    last_ = f;
    return f;
  }

  // Finds the nth item with this label, counting from 0, in the last frame. The reference points
  // into last_, which the next frame() overwrites; copy the item if it is needed for longer. A
  // missing label throws, which ends the test with the label in its message.
  const ProbeItem& item(const std::string& label, std::size_t nth = 0) {
    const ProbeItem* it = last_.probe.find(label, nth);
    if (it == nullptr) throw std::runtime_error("no item " + label);
    return *it;
  }
  static ImVec2 center(const ProbeItem& it) { return (it.min + it.max) * 0.5f; }

  // Moves onto the item, presses and releases the primary button, one frame each.
  Frame click(const std::string& label, std::size_t nth = 0) {
    // The centre is computed before any frame() call replaces last_. ImGui's buttons act on
    // release, so the frame returned is the one that records the click, drawn before its action is
    // applied. The mouse stays on the item afterwards.
    const ImVec2 at = center(item(label, nth));
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = at;
    frame();
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    return frame();
  }

  void set_state(std::size_t row, serve::ServiceState s) {
    auto& status = *app_->services.at(row).status;
    // The state is shared with whatever runs the service, so it is replaced under its mutex, as
    // the worker side would have to do.
    std::lock_guard lock(status.mutex);
    status.state = std::move(s);
  }

  // Takes out everything queued so far without waiting. A second call therefore returns only the
  // orders sent since the first.
  std::vector<WorkerCommand> commands() {
    std::vector<WorkerCommand> out;
    for (;;) {
      auto r = cmd_rx_->try_recv();
      if (auto* c = std::get_if<WorkerCommand>(&r)) out.push_back(std::move(*c));
      else return out;
    }
  }

  ImGuiContext* ctx_ = nullptr;
  std::optional<CommandReceiver> cmd_rx_;
  std::optional<LogSender> log_tx_;
  std::unique_ptr<DaemonApp> app_;
  RecordingClipboard clipboard_;
  Frame last_;
};

TEST_F(Window, DrawsEveryLabelTopToBottom) {
  const Frame f = frame();
  const std::vector<std::string> in_order = {
      "tessarel daemon",
      "Expose local web services over iroh \u2014 no accounts, no admin.",
      "Client URL",
      "Use a long, unique alias + password per service",
      "Alias", "Password", "Local port", "Status", "Controls", "Share",
      "offline", "Start", "Copy link", "+ Add service", "Log:"};
  std::size_t pos = 0;
  for (const auto& s : in_order) {
    const auto found = f.text.find(s, pos);
    ASSERT_NE(found, std::string::npos) << s << "\nin:\n" << f.text;
    // Searching on from the end of each match is what checks the order: a label that is drawn too
    // early is not found again.
    pos = found + s.size();
  }
  EXPECT_NE(f.text.find("Share links use the URL fragment, which is never sent to the web server."),
            std::string::npos);
  // Hints show while the fields are empty; the port field holds "1122".
  EXPECT_NE(f.text.find(DEFAULT_CLIENT_URL), std::string::npos);
  EXPECT_NE(f.text.find("test.app"), std::string::npos);
  EXPECT_NE(f.text.find("password"), std::string::npos);
  EXPECT_NE(f.text.find("1122"), std::string::npos);
  // The remove button is there (its icon is drawn, not a glyph).
  EXPECT_NE(f.probe.find("\xF0\x9F\x97\x91"), nullptr);
}

TEST_F(Window, FieldsHaveTheirExactSizes) {
  frame();
  struct Case {
    const char* label;
    ImVec2 size;
  };
  for (const Case& c : {Case{"##client-url", CLIENT_URL_FIELD_SIZE}, Case{"##alias", CREDENTIAL_FIELD_SIZE},
                        Case{"##password", CREDENTIAL_FIELD_SIZE}, Case{"##port", PORT_FIELD_SIZE}}) {
    const ProbeItem& it = item(c.label);
    EXPECT_FLOAT_EQ(it.max.x - it.min.x, c.size.x) << c.label;
    EXPECT_FLOAT_EQ(it.max.y - it.min.y, c.size.y) << c.label;
  }
}

// Table ids are hashed from the name and the window's id stack, so looking them up from the panel
// finds only tables begun at its top level. Five different ids prove that no row shares a table
// with another row or with the header.
TEST_F(Window, EachRowIsATableOfItsOwn) {
  add_service_row(*app_);
  add_service_row(*app_);
  frame();
  ImGuiWindow* panel = ImGui::FindWindowByName("##central-panel");
  ASSERT_NE(panel, nullptr);
  std::set<ImGuiID> ids;
  for (const char* name : {"service-0", "service-1", "service-2", HEADER_GRID_ID, CLIENT_URL_GRID_ID}) {
    const ImGuiID id = panel->GetID(name);
    ImGuiTable* table = ImGui::TableFindByID(id);
    ASSERT_NE(table, nullptr) << name;
    EXPECT_EQ(table->ColumnsCount, std::string(name) == CLIENT_URL_GRID_ID ? 2 : 7) << name;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 5u);
  // Rows line up in their fixed-size fields.
  EXPECT_FLOAT_EQ(item("##alias", 0).min.x, item("##alias", 2).min.x);
}

// Rows 0 to 3 are offline, connecting, online and failed, so their buttons must read Start, Stop,
// Stop, Start.
TEST_F(Window, StateTextsColoursAndControls) {
  add_service_row(*app_);
  add_service_row(*app_);
  add_service_row(*app_);
  set_state(0, serve::ServiceState::offline());
  set_state(1, serve::ServiceState::connecting());
  set_state(2, serve::ServiceState::online());
  set_state(3, serve::ServiceState::error("boom"));
  const Frame f = frame();
  std::size_t pos = 0;
  for (const char* s : {"offline", "Start", "connecting\u2026", "Stop", "online", "Stop", "error: boom", "Start"}) {
    const auto found = f.text.find(s, pos);
    ASSERT_NE(found, std::string::npos) << s;
    pos = found;
  }
  // The index counts from 0, so finding no item at index 2 means there are at most two Start
  // buttons.
  EXPECT_EQ(f.probe.find("Start", 2), nullptr);  // two rows offer Start, two Stop
  EXPECT_NE(f.probe.find("Stop", 1), nullptr);
  EXPECT_NE(f.probe.find("Copy link", 3), nullptr);
  EXPECT_NE(f.probe.find("\xF0\x9F\x97\x91", 3), nullptr);
  EXPECT_TRUE(f.has_color(CONNECTING_COLOR.u32()));
  EXPECT_TRUE(f.has_color(OFFLINE_COLOR.u32()));

  // No other row is connecting, so the colour must vanish from the whole frame, which shows that
  // it comes from the state.
  set_state(1, serve::ServiceState::offline());
  EXPECT_FALSE(frame().has_color(CONNECTING_COLOR.u32()));
}

TEST_F(Window, ClickingRecordsActionsThatApplyAfterDrawing) {
  auto& row = app_->services[0];
  row.alias = "svc";
  row.password = "pw";
  app_->client_url = "https://c.example";
  click("Copy link");
  // The link joins the client URL, a slash and the fragment. The log line checked below names only
  // the alias, so the password in the link never appears on screen.
  EXPECT_EQ(clipboard_.copied, std::vector<std::string>{"https://c.example/#alias=svc&password=pw"});
  const Frame f = frame();
  EXPECT_NE(f.text.find("copied share link for 'svc'"), std::string::npos);
  EXPECT_EQ(f.text.find("#alias="), std::string::npos);

  // With alias and password filled in, validation passes and exactly one order is queued. Its port
  // is the number parsed from the field's initial text, "1122".
  click("Start");
  auto cmds = commands();
  ASSERT_EQ(cmds.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<WorkerCommand::Start>(cmds[0].command));
  EXPECT_EQ(std::get<WorkerCommand::Start>(cmds[0].command).config.port, 1122);
}

TEST_F(Window, ValidationErrorShowsFromTheNextFrame) {
  const Frame clicked = click("Start");
  EXPECT_EQ(clicked.text.find("error:"), std::string::npos);  // applied after this frame's drawing
  const Frame next = frame();
  EXPECT_NE(next.text.find("error: alias and password are required"), std::string::npos);
  EXPECT_NE(next.probe.find("Start"), nullptr);
  // A row that fails validation must not reach the worker, and its button still offers Start.
  EXPECT_TRUE(commands().empty());
}

TEST_F(Window, AddAndRemoveRows) {
  frame();
  const Frame added = click("+ Add service");
  EXPECT_EQ(app_->services.size(), 2u);
  EXPECT_EQ(added.probe.find("##alias", 1), nullptr);  // drawn from the next frame on
  EXPECT_NE(frame().probe.find("##alias", 1), nullptr);

  click("\xF0\x9F\x97\x91", 0);
  ASSERT_EQ(app_->services.size(), 1u);
  // Removing the first row leaves the second with its id of 1: ids stay with their rows and do not
  // follow the position in the list.
  EXPECT_EQ(app_->services[0].id, 1u);
  auto cmds = commands();
  ASSERT_EQ(cmds.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<WorkerCommand::Stop>(cmds[0].command));
  // Removal queues a Stop even though this row was never started, and it carries the id of the
  // removed row.
  EXPECT_EQ(std::get<WorkerCommand::Stop>(cmds[0].command).row_id, 0u);

  click("\xF0\x9F\x97\x91", 0);
  const Frame empty = frame();
  EXPECT_TRUE(app_->services.empty());
  // The header row is followed directly by the add button.
  const auto share = empty.text.find("Share");
  const auto add = empty.text.find("+ Add service");
  ASSERT_NE(add, std::string::npos);
  // With no rows left, the text between the last header and the add button holds no status.
  EXPECT_EQ(empty.text.substr(share, add - share).find("offline"), std::string::npos);
}

TEST_F(Window, TypingEditsTheRowAndThePasswordStaysMasked) {
  frame();
  click("##alias");
  // The characters are queued and go to whichever field has the focus, so the click has to come
  // first.
  ImGui::GetIO().AddInputCharactersUTF8("my.app");
  frame();
  frame();
  EXPECT_EQ(app_->services[0].alias, "my.app");

  click("##password");
  ImGui::GetIO().AddInputCharactersUTF8("hunter2secret");
  frame();
  const Frame f = frame();
  EXPECT_EQ(app_->services[0].password, "hunter2secret");
  // The row holds the real password while the log holds what was drawn, so this catches a field
  // that shows its plain text.
  EXPECT_EQ(f.text.find("hunter2secret"), std::string::npos);
  // Focused: the outline is the selection stroke and the cursor is drawn
  // in its own colour, the typed text in the widgets' text colour.
  const auto colors = f.colors_in(item("##password"));
  EXPECT_TRUE(colors.contains(WARNING_COLOR.u32()));
  EXPECT_TRUE(colors.contains(TEXT_CURSOR.u32()));
  EXPECT_TRUE(colors.contains(WIDGET_TEXT.u32()));
  EXPECT_TRUE(colors.contains(EXTREME_BG.u32()));
}

TEST_F(Window, ButtonColoursFollowHoverAndPress) {
  frame();
  // A copy, because each frame() below replaces last_. The rectangle stays valid as long as the
  // layout does not move.
  const ProbeItem start = item("Start");
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = ImVec2(2.0f, 600.0f);  // away from every widget
  // One frame takes in the new mouse position and the next is inspected, so the colours are those
  // of a settled state. The hover and press steps below do the same.
  frame();
  auto rest = frame().colors_in(start);
  EXPECT_TRUE(rest.contains(WIDGET_TEXT.u32()));
  EXPECT_TRUE(rest.contains(INACTIVE_VISUALS.weak_bg_fill.u32()));
  EXPECT_FALSE(rest.contains(ACCENT_COLOR.u32()));

  io.MousePos = center(start);
  frame();
  auto hovered = frame().colors_in(start);
  EXPECT_TRUE(hovered.contains(ACCENT_COLOR.u32()));
  EXPECT_TRUE(hovered.contains(HOVERED_VISUALS.weak_bg_fill.u32()));
  EXPECT_TRUE(hovered.contains(HOVERED_VISUALS.frame_color.u32()));
  EXPECT_FALSE(hovered.contains(WIDGET_TEXT.u32()));

  io.MouseDown[0] = true;
  frame();
  auto pressed = frame().colors_in(start);
  EXPECT_TRUE(pressed.contains(IM_COL32(0, 0, 0, 255)));
  EXPECT_TRUE(pressed.contains(ACTIVE_VISUALS.weak_bg_fill.u32()));
  EXPECT_TRUE(pressed.contains(ACTIVE_VISUALS.frame_color.u32()));
  io.MouseDown[0] = false;
  frame();
}

TEST_F(Window, LogViewIsAtMost200HighAndFollowsNewLines) {
  const Frame empty = frame();
  EXPECT_NE(empty.text.find("Log:"), std::string::npos);
  // ImGui builds a child window's name from its parent's name and an id, so the view is found by a
  // part of its name. The lookup uses the current context each time it is called.
  auto log_view = [] {
    for (ImGuiWindow* w : GImGui->Windows) {
      if (std::string(w->Name).find("log-view") != std::string::npos) return w;
    }
    return static_cast<ImGuiWindow*>(nullptr);
  };
  ASSERT_NE(log_view(), nullptr);
  EXPECT_LT(log_view()->Size.y, 40.0f);  // shrinks to its content

  for (int i = 0; i < 150; ++i) log_tx_->send("line " + std::to_string(i));
  frame();
  frame();
  ImGuiWindow* view = log_view();
  EXPECT_FLOAT_EQ(view->Size.y, LOG_VIEW_MAX_HEIGHT);
  // A positive maximum means that the content is taller than the view, and a scroll position equal
  // to it means that the last line is in sight.
  EXPECT_GT(view->ScrollMax.y, 0.0f);
  EXPECT_FLOAT_EQ(view->Scroll.y, view->ScrollMax.y);

  // Long lines wrap; the view grows with what they need, not their count.
  TearDown();
  // Starts over with a new context, channels and an empty log. The old `view` pointer is dead from
  // here until it is looked up again.
  SetUp();
  // Without wrapping, three lines would need about three line heights. A view taller than four,
  // with nothing left to scroll, proves that the wrapped height is what counts.
  for (int i = 0; i < 3; ++i) log_tx_->send(std::string(250, 'w'));
  frame();
  frame();
  frame();
  view = log_view();
  EXPECT_GT(view->Size.y, 4 * ImGui::GetTextLineHeightWithSpacing());
  EXPECT_FLOAT_EQ(view->ScrollMax.y, 0.0f);  // all of it shows
  // Fills the view past its limit again, so there is something to scroll in the steps that follow.
  for (int i = 0; i < 150; ++i) log_tx_->send("line " + std::to_string(i));
  frame();
  frame();
  frame();

  log_tx_->send("newest");
  frame();
  frame();
  EXPECT_FLOAT_EQ(view->Scroll.y, view->ScrollMax.y);  // stuck to the bottom

  // Scrolled up by the user: stays there while lines arrive.
  ImGuiIO& io = ImGui::GetIO();
  // The wheel scrolls the window under the mouse, so the mouse is placed just inside the view. A
  // positive wheel value scrolls up.
  io.MousePos = view->Pos + ImVec2(20.0f, 20.0f);
  io.MouseWheel = 3.0f;
  frame();
  io.MouseWheel = 0.0f;
  frame();
  const float scrolled = view->Scroll.y;
  // Without this the last check would prove nothing: a view still at the bottom would be following
  // new lines. Once it is scrolled up, a new line may raise the maximum but must leave the
  // position unchanged.
  ASSERT_LT(scrolled, view->ScrollMax.y);
  log_tx_->send("one more");
  frame();
  frame();
  EXPECT_FLOAT_EQ(view->Scroll.y, scrolled);
}

TEST_F(Window, TextRolesHaveTheirSizesAndGlyphs) {
  const TextStyles& s = app_->text_styles;
  EXPECT_FLOAT_EQ(s.small->FontSize, 13.0f);
  EXPECT_FLOAT_EQ(s.body->FontSize, 16.0f);
  EXPECT_FLOAT_EQ(s.monospace->FontSize, 14.0f);
  EXPECT_FLOAT_EQ(s.button->FontSize, 16.0f);
  EXPECT_FLOAT_EQ(s.heading->FontSize, 24.0f);
  EXPECT_EQ(ImGui::GetIO().FontDefault, s.body);
  for (ImFont* font : {s.small, s.body, s.monospace, s.heading}) {
    // The lookup without fallback returns null for a missing glyph; the ordinary one would return
    // a substitute and hide the gap.
    EXPECT_NE(font->FindGlyphNoFallback(0x2026), nullptr);  // …
    EXPECT_NE(font->FindGlyphNoFallback(0x2014), nullptr);  // —
  }
  const ImGuiStyle& style = ImGui::GetStyle();
  // The style stores colours as floats, so they are converted back to packed 8-bit values before
  // comparison with the palette.
  EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_WindowBg]), PANEL_FILL.u32());
  EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_FrameBg]), EXTREME_BG.u32());
  EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_PopupBg]), WINDOW_FILL.u32());
  EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_Text]), LABEL_TEXT.u32());
  EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_TextSelectedBg]), ACCENT_COLOR.u32());
  EXPECT_FLOAT_EQ(style.WindowRounding, 6.0f);
}

// Uses no fixture, because create_app itself has to install the style and start the thread. Only a
// context must exist beforehand; no frame is drawn.
TEST(CreateApp, InstallsTheStyleStartsTheWorkerAndAddsRowZero) {
  ImGuiContext* ctx = ImGui::CreateContext();
  auto fake = testing::FakeServices::create();
  auto app = create_app(fake->runner());
  EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(ImGui::GetStyle().Colors[ImGuiCol_WindowBg]), PANEL_FILL.u32());
  ASSERT_NE(app->text_styles.heading, nullptr);
  ASSERT_EQ(app->services.size(), 1u);
  EXPECT_EQ(app->services[0].id, 0u);
  EXPECT_EQ(app->next_id, 1u);
  EXPECT_TRUE(app->worker.joinable());

  // Orders reach the worker thread, which runs the service.
  app->services[0].alias = "svc";
  app->services[0].password = "pw";
  RecordingClipboard clipboard;
  // Hands over a recorded Start directly, as a click during drawing would leave it.
  apply_frame(*app, FrameRecords{{{0, RowActionKind::Start}}, {}}, clipboard);
  // The service starts on the worker's thread, so the test waits for it; at(0) would throw while
  // no run is recorded.
  fake->wait_count(1);
  EXPECT_EQ(fake->at(0)->config.alias, "svc");
  // Compares pointers: the service must write to the same status object that the row reads.
  EXPECT_EQ(fake->at(0)->status, app->services[0].status);
  // Released ahead of the stop, so the fake service can end as soon as it is stopped, without
  // another step from the test.
  fake->release(0);
  shutdown_worker(*app);  // returns at once; the service is stopped by the worker
  // Stopped, or cut short by the worker runtime's shutdown after the stop.
  fake->wait_for([](const auto& runs) { return runs[0]->ended || runs[0]->cancelled; });
  // Either the service woke on its stop signal or it was cancelled with that signal already
  // raised. Both show that the shutdown did raise the stop.
  EXPECT_TRUE(fake->at(0)->stopped || fake->at(0)->stop_value_at_cancel);
  app.reset();  // leaves the worker thread to end on its own
  ImGui::DestroyContext(ctx);
}

}  // namespace
}  // namespace tessarel::app
