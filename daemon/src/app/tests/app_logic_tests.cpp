// The window's logic without a window: text rules, validation, share
// links, the log list and the frame cycle's order of effects.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "app/app_state.hpp"
#include "app/text.hpp"

namespace tessarel::app {
namespace {

// Checks the predicate and the trimming against the same list, so the two cannot drift apart.
TEST(Trim, RemovesEveryWhiteSpaceCodePointAtBothEnds) {
  const std::vector<char32_t> white = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680,
                                       0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007,
                                       0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // Guards the list itself: a code point dropped in an edit would otherwise go untested without
  // notice.
  ASSERT_EQ(white.size(), 25u);
  // Encodes up to three bytes, which is enough because no code point in this test lies above
  // U+FFFF. For example U+0085 becomes C2 85 and U+3000 becomes E3 80 80.
  auto utf8 = [](char32_t c) {
    std::string s;
    if (c < 0x80) {
      s += static_cast<char>(c);
    } else if (c < 0x800) {
      s += static_cast<char>(0xC0 | (c >> 6));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      s += static_cast<char>(0xE0 | (c >> 12));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
  };
  for (char32_t c : white) {
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
    const std::string ws = utf8(c);
    // The doubled blank in front shows that trimming repeats until it meets other text; the one
    // between a and b shows that inner white space is kept.
    EXPECT_EQ(trim_white_space(ws + ws + "a" + ws + "b" + ws), "a" + ws + "b") << std::hex << static_cast<unsigned>(c);
  }
  // Look-alikes that are not White_Space stay.
  for (char32_t c : {char32_t{0x200B}, char32_t{0x180E}, char32_t{0xFEFF}, char32_t{0x2060}, char32_t{0x1F}}) {
    EXPECT_FALSE(is_white_space(c));
    EXPECT_EQ(trim_white_space(utf8(c) + "x"), utf8(c) + "x");
  }
}

// Input may be malformed UTF-8. Bytes that do not decode to a white-space code point must come out
// unchanged, and text of white space alone becomes empty.
TEST(Trim, EdgeCases) {
  EXPECT_EQ(trim_white_space(""), "");
  EXPECT_EQ(trim_white_space(" \t\n "), "");
  EXPECT_EQ(trim_white_space("\xE3\x80\x80"), "");       // ideographic space alone
  EXPECT_EQ(trim_white_space("\xC2"), "\xC2");           // broken sequence: kept
  EXPECT_EQ(trim_white_space(" \xA0 "), "\xA0");         // a lone continuation byte is no no-break space
  EXPECT_EQ(trim_white_space("caf\xC3\xA9 "), "caf\xC3\xA9");
}

// The value counts, not the number of digits: 0065535 passes and 65536 does not. One leading plus
// is allowed. The twenty nines exceed even 64 bits, so a parser that let its sum wrap could accept
// them. Blanks are refused here, even at the ends, so callers must trim first.
TEST(ParsePort, Table) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"8080", 8080}, {"+8080", 8080}, {"00080", 80}, {"1", 1}, {"65535", 65535}, {"0065535", 65535},
      {"", {}},       {"+", {}},       {"-1", {}},    {"0", {}}, {"000", {}},    {"65536", {}},
      {"99999999999999999999", {}},   {"80a", {}},   {"8 0", {}}, {"++80", {}}, {" 80", {}}, {"８０", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_port(c.text), c.port) << '"' << c.text << '"';
}

// An app whose worker is the test: it reads the commands itself.
struct AppHarness {
  // Both channel ends are optional so that a test can drop one with reset() and play a worker or
  // log sender that has gone.
  std::optional<CommandReceiver> cmd_rx;
  std::optional<LogSender> log_tx;
  std::unique_ptr<DaemonApp> app;

  AppHarness() {
    auto [ctx, crx] = runtime::make_channel<WorkerCommand>();
    auto [ltx, lrx] = runtime::make_channel<std::string>();
    cmd_rx.emplace(std::move(crx));
    log_tx.emplace(std::move(ltx));
    // The app gets the other two channel ends and an empty thread, which is not joinable, so
    // shutting down has nothing to wait for.
    app = std::make_unique<DaemonApp>(std::move(lrx), std::move(ctx), std::make_shared<LogList>(), std::thread());
    add_service_row(*app);
  }
  // Takes a position, not an id. The two agree only until a row is removed: after row 0 goes,
  // row(0) is the row with id 1.
  ServiceRow& row(std::size_t i) { return app->services.at(i); }
  // Takes out everything queued without blocking and stops at the first result that is not a
  // command, be it an empty or a closed channel. The commands are consumed, so a second call
  // returns only what was sent since.
  std::vector<WorkerCommand> commands() {
    std::vector<WorkerCommand> out;
    for (;;) {
      auto r = cmd_rx->try_recv();
      if (auto* c = std::get_if<WorkerCommand>(&r)) out.push_back(std::move(*c));
      else return out;
    }
  }
  // Copies under the mutex, so checks run on a copy without holding the lock.
  std::vector<std::string> log_lines() {
    std::lock_guard lock(app->log->mutex);
    return {app->log->lines.begin(), app->log->lines.end()};
  }
};

// Keeps each copied text in order, so a test can also tell that nothing was copied.
struct RecordingClipboard : Clipboard {
  std::vector<std::string> copied;
  void copy(const std::string& text) override { copied.push_back(text); }
};

serve::ServiceState state_of(const ServiceRow& row) { return row.status->snapshot(); }

TEST(App, NewWindowHasOneOfflineRowAndIdsAreNeverReused) {
  AppHarness h;
  ASSERT_EQ(h.app->services.size(), 1u);
  EXPECT_EQ(h.row(0).id, 0u);
  EXPECT_EQ(h.row(0).alias, "");
  EXPECT_EQ(h.row(0).password, "");
  EXPECT_EQ(h.row(0).port, "1122");
  EXPECT_EQ(state_of(h.row(0)), serve::ServiceState::offline());
  add_service_row(*h.app);
  EXPECT_EQ(h.row(1).id, 1u);
  RecordingClipboard clip;
  // No actions, and the removal of the row with id 1. The next row must get id 2: with a reused
  // id, a late message about the old row would reach the new one.
  apply_frame(*h.app, FrameRecords{{}, 1}, clip);
  add_service_row(*h.app);
  ASSERT_EQ(h.app->services.size(), 2u);
  EXPECT_EQ(h.row(1).id, 2u);
}

// The expected order is blank alias or empty password, then the port's own validity, then the
// other rows from the top. Within one row, alias and password are compared before the port.
TEST(Validation, FirstFailingCheckDecides) {
  struct Row {
    const char* alias;
    const char* password;
    const char* port;
  };
  struct Case {
    const char* name;
    std::vector<Row> others;  // rows above the one started
    Row row;
    const char* error;        // nullptr: passes
  };
  // Port conflicts are one-sided: the started row's port counts by value, the other row's by its
  // trimmed text. So starting 00080 meets an 80 above, but starting 80 does not meet an 080 above.
  // In the case with two rows above, the first row's port 80 decides before the second row's
  // matching alias and password are reached.
  const Case cases[] = {
      {"ok", {}, {"svc", "pw", "8080"}, nullptr},
      {"blank alias", {}, {" \t\xE3\x80\x80", "pw", "8080"}, "alias and password are required"},
      {"empty password", {}, {"svc", "", "8080"}, "alias and password are required"},
      {"one-blank password passes", {}, {"svc", " ", "8080"}, nullptr},
      {"empty both, bad port: first check wins", {}, {"", "", "x"}, "alias and password are required"},
      {"empty port", {}, {"svc", "pw", ""}, "port must be between 1 and 65535"},
      {"lone plus", {}, {"svc", "pw", "+"}, "port must be between 1 and 65535"},
      {"negative", {}, {"svc", "pw", "-1"}, "port must be between 1 and 65535"},
      {"zero", {}, {"svc", "pw", "0"}, "port must be between 1 and 65535"},
      {"too big", {}, {"svc", "pw", "65536"}, "port must be between 1 and 65535"},
      {"letter", {}, {"svc", "pw", "80a"}, "port must be between 1 and 65535"},
      {"inner blank", {}, {"svc", "pw", "8 0"}, "port must be between 1 and 65535"},
      {"same alias+password modulo blanks", {{" svc ", "pw", "1"}}, {"svc", "pw", "2"},
       "another service uses the same alias+password"},
      {"password differs by case", {{"svc", "PW", "1"}}, {"svc", "pw", "2"}, nullptr},
      {"same port text after trim", {{"a", "x", " 8080 "}}, {"b", "y", "8080"},
       "another service uses the same local port"},
      {"080 vs 80: texts differ", {{"a", "x", "080"}}, {"b", "y", "80"}, nullptr},
      {"+80 vs 80: texts differ", {{"a", "x", "+80"}}, {"b", "y", "80"}, nullptr},
      {"00080 reads 80 and meets 80", {{"a", "x", "80"}}, {"b", "y", "00080"},
       "another service uses the same local port"},
      {"unreadable other port never conflicts", {{"a", "x", "abc"}}, {"b", "y", "80"}, nullptr},
      {"first matching row decides: port row above", {{"a", "x", "80"}, {"c", "z", "81"}}, {"c", "z", "80"},
       "another service uses the same local port"},
      {"alias+password wins over port on one row", {{"c", "z", "80"}}, {"c", "z", "80"},
       "another service uses the same alias+password"},
  };
  for (const auto& c : cases) {
    AppHarness h;
    // Drops the row the harness added, whose blank fields and default port are no part of the
    // case.
    h.app->services.clear();
    for (const auto& o : c.others) {
      add_service_row(*h.app);
      h.app->services.back().alias = o.alias;
      h.app->services.back().password = o.password;
      h.app->services.back().port = o.port;
    }
    add_service_row(*h.app);
    // Taken after the last row is added, since adding more could move the rows and leave the
    // reference dangling.
    ServiceRow& row = h.app->services.back();
    row.alias = c.row.alias;
    row.password = c.row.password;
    row.port = c.row.port;
    // The started row is itself in the list, so validation has to leave it out of the comparison;
    // otherwise even the "ok" case would clash with itself.
    auto result = validate_start(h.app->services, row);
    if (c.error == nullptr) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << (result ? "" : result.error().message());
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().message(), c.error) << c.name;
    }
  }
}

// Alias and port are trimmed, the alias also of a no-break space (C2 A0), while the password keeps
// its trailing blank because blanks may be part of it.
TEST(Validation, StartSendsTrimmedAliasPasswordAsTypedAndLoopbackHost) {
  AppHarness h;
  h.row(0).alias = " \xC2\xA0my.app\t";
  h.row(0).password = "secret ";
  h.row(0).port = " +8080 ";
  RecordingClipboard clip;
  apply_frame(*h.app, FrameRecords{{{0, RowActionKind::Start}}, {}}, clip);
  auto cmds = h.commands();
  ASSERT_EQ(cmds.size(), 1u);
  auto* s = std::get_if<WorkerCommand::Start>(&cmds[0].command);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->config.alias, "my.app");
  EXPECT_EQ(s->config.password, "secret ");
  EXPECT_EQ(s->config.host, "127.0.0.1");
  EXPECT_EQ(s->config.port, 8080);
  EXPECT_EQ(s->row_id, 0u);
  EXPECT_EQ(s->status, h.row(0).status);  // the very record the row is drawn from
  EXPECT_EQ(state_of(h.row(0)), serve::ServiceState::offline());  // the service writes the states
}

// The fresh row's blank alias and password are enough to fail, so nothing is filled in. The
// message goes into the row's status, where drawing finds it.
TEST(Validation, FailureSetsTheRowErrorAndSendsNothing) {
  AppHarness h;
  RecordingClipboard clip;
  apply_frame(*h.app, FrameRecords{{{0, RowActionKind::Start}}, {}}, clip);
  EXPECT_TRUE(h.commands().empty());
  EXPECT_EQ(state_of(h.row(0)), serve::ServiceState::error("alias and password are required"));
  EXPECT_TRUE(h.log_lines().empty());  // never in the log
}

// The URL loses outer white space and then all trailing slashes before "/#" is added, so one slash
// remains however many were typed; "///" leaves nothing and fails. The alias is trimmed, the
// password is not and may be empty. Both go in as typed, with "&", "=" and "#" left unescaped.
TEST(ShareLink, Table) {
  struct Case {
    const char* url;
    const char* alias;
    const char* password;
    const char* link;  // nullptr: fails
  };
  const Case cases[] = {
      {"https://c.example", "svc", "pw", "https://c.example/#alias=svc&password=pw"},
      {"  https://c.example//  ", " svc\t", "pw ", "https://c.example/#alias=svc&password=pw "},
      {"https://c.example/app/", "svc", "", "https://c.example/app/#alias=svc&password="},
      {"https://c.example", "a&b=#c d", "p&w#=x y", "https://c.example/#alias=a&b=#c d&password=p&w#=x y"},
      {"///", "svc", "pw", nullptr},
      {" \xE3\x80\x80 ", "svc", "pw", nullptr},
      {"https://c.example", "  ", "pw", nullptr},
      {"", "svc", "pw", nullptr},
  };
  for (const auto& c : cases) {
    auto link = build_share_link(c.url, c.alias, c.password);
    if (c.link == nullptr) {
      ASSERT_FALSE(link.has_value()) << c.url;
      EXPECT_EQ(link.error().message(), "set the client URL and alias first");
    } else {
      ASSERT_TRUE(link.has_value()) << c.url;
      EXPECT_EQ(*link, c.link);
    }
  }
}

// The password belongs in the clipboard's link but must not reach the log, which names the alias
// only. Copying is done by the window alone, so the worker gets no command.
TEST(ShareLink, CopiesAndLogsOnlyTheAlias) {
  AppHarness h;
  h.app->client_url = "https://c.example/";
  h.row(0).alias = " svc ";
  h.row(0).password = "hunter2";
  RecordingClipboard clip;
  apply_frame(*h.app, FrameRecords{{{0, RowActionKind::CopyLink}}, {}}, clip);
  ASSERT_EQ(clip.copied, std::vector<std::string>{"https://c.example/#alias=svc&password=hunter2"});
  ASSERT_EQ(h.log_lines(), std::vector<std::string>{"copied share link for 'svc'"});
  EXPECT_TRUE(h.commands().empty());
}

// The alias is set and the client URL left as a new app has it, so the URL alone causes the
// failure. The error overwrites even an online state.
TEST(ShareLink, FailureOnARunningRowReplacesItsState) {
  AppHarness h;
  h.row(0).alias = "svc";
  {
    // Writes the state as a service would, under the record's mutex. The enclosing braces release
    // it before apply_frame writes its error to the same record.
    std::lock_guard lock(h.row(0).status->mutex);
    h.row(0).status->state = serve::ServiceState::online();
  }
  RecordingClipboard clip;
  apply_frame(*h.app, FrameRecords{{{0, RowActionKind::CopyLink}}, {}}, clip);
  EXPECT_TRUE(clip.copied.empty());
  EXPECT_TRUE(h.log_lines().empty());
  EXPECT_EQ(state_of(h.row(0)), serve::ServiceState::error("set the client URL and alias first"));
}

TEST(Log, DrainKeepsTheNewest200InArrivalOrder) {
  AppHarness h;
  RecordingClipboard clip;
  // Records no buttons, so each run_frame below does nothing but drain the log.
  auto no_draw = [](DaemonApp&, FrameRecords&) {};
  for (int i = 0; i < 200; ++i) h.log_tx->send("old " + std::to_string(i));
  run_frame(*h.app, clip, no_draw);
  EXPECT_EQ(h.log_lines().size(), 200u);
  // With the 200 old lines this makes 450. The newest 200 start at new 50, since 250 - 200 = 50,
  // and no old line is left.
  for (int i = 0; i < 250; ++i) h.log_tx->send("new " + std::to_string(i));
  run_frame(*h.app, clip, no_draw);
  auto lines = h.log_lines();
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.front(), "new 50");
  EXPECT_EQ(lines.back(), "new 249");
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], "new " + std::to_string(50 + i));

  // A share-link notice on a full log drops the oldest line.
  h.app->client_url = "https://c";
  h.row(0).alias = "svc";
  // Calls apply_frame without run_frame, so no drain takes place: the notice goes straight into
  // the list and must keep to the limit of 200 by itself.
  apply_frame(*h.app, FrameRecords{{{0, RowActionKind::CopyLink}}, {}}, clip);
  lines = h.log_lines();
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.front(), "new 51");
  EXPECT_EQ(lines.back(), "copied share link for 'svc'");
}

TEST(Log, DrainSeesLinesBeforeDrawingAndEndsWhenSendersAreGone) {
  AppHarness h;
  RecordingClipboard clip;
  h.log_tx->send("a");
  h.log_tx->send("b");
  std::vector<std::string> seen_while_drawing;
  // The lines are read inside the drawing callback, which proves that the drain came first; a
  // check after the frame could not tell the order.
  run_frame(*h.app, clip, [&](DaemonApp& app, FrameRecords&) {
    std::lock_guard lock(app.log->mutex);
    seen_while_drawing.assign(app.log->lines.begin(), app.log->lines.end());
  });
  EXPECT_EQ(seen_while_drawing, (std::vector<std::string>{"a", "b"}));
  // With the sender gone the channel is closed. The drain must then return instead of waiting or
  // looping, and keep the lines it already has.
  h.log_tx.reset();
  run_frame(*h.app, clip, [](DaemonApp&, FrameRecords&) {});
  EXPECT_EQ(h.log_lines().size(), 2u);
}

// Both rows are valid and differ in alias and port, so the Start cannot fail validation and hide
// the order being tested.
TEST(Frame, ActionsApplyInDrawingOrderThenTheRemoval) {
  AppHarness h;
  add_service_row(*h.app);
  h.app->client_url = "https://c";
  h.row(0).alias = "zero";
  h.row(0).password = "p0";
  h.row(0).port = "1000";
  h.row(1).alias = "one";
  h.row(1).password = "p1";
  h.row(1).port = "1001";
  RecordingClipboard clip;
  std::vector<std::string> log_at_draw;
  // The actions are recorded out of row order on purpose: sorting them by row, or grouping them by
  // kind, would change the commands checked below.
  run_frame(*h.app, clip, [&](DaemonApp&, FrameRecords& r) {
    r.actions.push_back({1, RowActionKind::CopyLink});
    r.actions.push_back({0, RowActionKind::Start});
    r.actions.push_back({1, RowActionKind::Stop});
    r.actions.push_back({42, RowActionKind::Start});     // no such row: skipped
    r.actions.push_back({42, RowActionKind::CopyLink});  // skipped
    r.remove = 1;
    r.remove = 0;  // the button drawn last wins
  });
  EXPECT_EQ(clip.copied, std::vector<std::string>{"https://c/#alias=one&password=p1"});
  auto cmds = h.commands();
  // Five actions and one removal give three commands: the copy sends none, the two for id 42 are
  // skipped, and the removal adds a Stop at the end.
  ASSERT_EQ(cmds.size(), 3u);
  auto* s = std::get_if<WorkerCommand::Start>(&cmds[0].command);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->row_id, 0u);
  auto* stop1 = std::get_if<WorkerCommand::Stop>(&cmds[1].command);
  ASSERT_NE(stop1, nullptr);
  EXPECT_EQ(stop1->row_id, 1u);
  auto* stop0 = std::get_if<WorkerCommand::Stop>(&cmds[2].command);  // the removal's Stop
  ASSERT_NE(stop0, nullptr);
  EXPECT_EQ(stop0->row_id, 0u);
  ASSERT_EQ(h.app->services.size(), 1u);
  // The remaining row moved to position 0 but keeps id 1, by which its running service is still
  // addressed.
  EXPECT_EQ(h.row(0).id, 1u);
}

// Start must come before Stop: in the other order the worker would stop nothing and then start a
// service whose row is gone. The port stays at its valid default.
TEST(Frame, StartThenRemoveInOneFrameSendsStartThenStop) {
  AppHarness h;
  h.row(0).alias = "svc";
  h.row(0).password = "pw";
  // Shares ownership of the record before the removal, as the row it came from no longer exists
  // when the commands are checked.
  auto status = h.row(0).status;
  RecordingClipboard clip;
  run_frame(*h.app, clip, [](DaemonApp&, FrameRecords& r) {
    r.actions.push_back({0, RowActionKind::Start});
    r.remove = 0;
  });
  auto cmds = h.commands();
  ASSERT_EQ(cmds.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<WorkerCommand::Start>(cmds[0].command));
  EXPECT_EQ(std::get<WorkerCommand::Start>(cmds[0].command).status, status);  // lives on with the command
  ASSERT_TRUE(std::holds_alternative<WorkerCommand::Stop>(cmds[1].command));
  EXPECT_TRUE(h.app->services.empty());
}

// Dropping the receiver makes every send fail. The row must still be removed and shutdown_worker
// must still return, so closing the window does not depend on a living worker.
TEST(Frame, SendsToAnEndedWorkerAreIgnored) {
  AppHarness h;
  h.row(0).alias = "svc";
  h.row(0).password = "pw";
  h.cmd_rx.reset();
  RecordingClipboard clip;
  apply_frame(*h.app, FrameRecords{{{0, RowActionKind::Start}, {0, RowActionKind::Stop}}, 0}, clip);
  shutdown_worker(*h.app);
  EXPECT_TRUE(h.app->services.empty());
}

TEST(App, ShutdownWorkerSendsShutdownOnce) {
  AppHarness h;
  shutdown_worker(*h.app);
  auto cmds = h.commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<WorkerCommand::Shutdown>(cmds[0].command));
}

// An error may arrive for a row that has since been removed, so the unknown id 99 must change
// nothing. For a known id the later message replaces the earlier one.
TEST(App, SetRowErrorFindsTheRowById) {
  AppHarness h;
  add_service_row(*h.app);
  set_row_error(h.app->services, 1, "first");
  set_row_error(h.app->services, 1, "second");
  set_row_error(h.app->services, 99, "nobody");
  EXPECT_EQ(state_of(h.row(0)), serve::ServiceState::offline());
  EXPECT_EQ(state_of(h.row(1)), serve::ServiceState::error("second"));
}

}  // namespace
}  // namespace tessarel::app
