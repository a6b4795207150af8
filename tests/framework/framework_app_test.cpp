// The framework in a program of its own: the window's size rule, the message without a
// window back end, scripted input through the headless back end, and the X11 back end
// under a virtual X server with input sent by xdotool.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dump_reader.h"
#include "platform/crt.h"

namespace fs = std::filesystem;

namespace {

// Both paths are macros that the build must define: the probe program, and the helper that closes
// a window by its id.
const std::string app = FW_PROBE_APP;
const std::string closer = FW_X11_CLOSE;

// Commands are built as text for a shell, so paths go through this to survive blanks and quotes.
std::string q(const std::string& s) { return plat::shell_quote(s); }

// Runs the probe program as a child process and judges it by its exit status and by what it wrote
// to out.txt and err.txt. Each test has its own directory, which is also the child's working
// directory, so a script file can be named without a path.
class App : public ::testing::Test {
 protected:
  void SetUp() override {
    // make_temp_file is used for its name alone: the file is removed and a directory takes its
    // place.
    dir = plat::make_temp_file();
    fs::remove(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    // Background processes are stopped before the directory goes, since their output files lie in
    // it. The closing "true" keeps a process that has already ended from counting as a failure.
    for (const std::string& pid : started)
      plat::run_command("kill " + pid + " 2>/dev/null; true");
    fs::remove_all(dir);
  }
  std::string path(const std::string& name) const { return dir + "/" + name; }
  // Runs the program to its end; its standard output and error go to files.
  int run(const std::string& env, const std::string& args) {
    // The three variables are removed first so that the tester's own session does not choose the
    // back end; env is applied after that and can set them again. args is left unquoted, so the
    // shell splits it into separate arguments.
    return plat::run_command("cd " + q(dir) + " && env -u DISPLAY -u PLAT_SCRIPT -u PLAT_HEADLESS " +
                             env + " " + q(app) + " " + args + " > out.txt 2> err.txt");
  }
  std::string out() const { return fwt::read_file(path("out.txt")); }
  std::string err() const { return fwt::read_file(path("err.txt")); }
  // The client size the program reported first.
  std::pair<int, int> client() const {
    std::istringstream in(out());
    std::string word;
    int w = -1, h = -1;
    in >> word >> w >> h;
    return word == "client" ? std::make_pair(w, h) : std::make_pair(-1, -1);
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> v;
    std::istringstream in(out());
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  }
  std::string dir;
  std::vector<std::string> started;  // process ids this test started in the background
};

// Polls every 20 milliseconds on a clock that does not jump when the system time is set. The last
// call after the deadline counts a condition that came true during the final sleep.
bool wait_until(const std::function<bool()>& done, double seconds = 30) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

struct size_case {
  const char* desktop;
  const char* args;
  int width, height;
};

class WindowSize : public App, public ::testing::WithParamInterface<size_case> {};

TEST_P(WindowSize, FollowsTheDesktopAndTheResolutionOption) {
  const size_case& c = GetParam();
  ASSERT_EQ(run(std::string("PLAT_HEADLESS=1 PLAT_DESKTOP=") + c.desktop, c.args), 0) << err();
  EXPECT_EQ(client(), std::make_pair(c.width, c.height)) << c.desktop << " " << c.args;
}

// Without a valid option the window is 1024 wide on a desktop wider than 1024, 800 on one wider
// than 800, and otherwise 640. With -r the height is three quarters of the width, rounded down:
// 1001 * 3 / 4 = 750. Widths below 640 are ignored, and the last valid option counts, so "-r1200
// -r639" stays at 1200.
const size_case size_cases[] = {
    {"1280x1024", "", 1024, 768},
    {"1025x900", "", 1024, 768},
    {"1024x768", "", 800, 600},  // the comparison is strict
    {"801x600", "", 800, 600},
    {"800x600", "", 640, 480},
    {"640x480", "", 640, 480},
    {"1280x1024", "-r1000", 1000, 750},
    {"1280x1024", "-r1001", 1001, 750},
    {"1280x1024", "-r639", 1024, 768},
    {"1280x1024", "-r", 1024, 768},
    {"1280x1024", "-rabc", 1024, 768},
    {"1280x1024", "-r800 -r1200", 1200, 900},
    {"1280x1024", "-r1200 -r639", 1200, 900},
    {"800x600", "-r1200", 1200, 900},  // larger than the screen: still honoured
    {"1280x1024", "-r99999999999", 1024, 768},  // too large for a back buffer: refused
    {"1280x1024", "x -r640 y", 640, 480},
};
INSTANTIATE_TEST_SUITE_P(Cases, WindowSize, ::testing::ValuesIn(size_cases),
                         [](const auto& info) {
                           // Test names may not contain the '-' and blanks of the options, so
                           // those become '_'; the index keeps names apart that would then be
                           // equal.
                           std::string n = std::string("desktop") + info.param.desktop + "_" +
                                           info.param.args;
                           for (char& c : n)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n + "_" + std::to_string(info.index);
                         });

TEST_F(App, MainGetsTheArgumentsUnchanged) {
  ASSERT_EQ(run("PLAT_HEADLESS=1", "-r1000 file.dat -v"), 0);
  const auto l = lines();
  // The first line is the client size, so the arguments begin at the third. Their count leaves out
  // the program's name, and -r1000 is still among them although the framework has used it.
  ASSERT_GE(l.size(), 3u);
  EXPECT_EQ(l[1], "requested 1000 750");
  EXPECT_EQ(l[2], "args 3 -r1000 file.dat -v");
}

TEST_F(App, WithoutAWindowBackEndItSaysHowToRunAndFails) {
  // With no variables set there is neither a display, a script nor the headless back end to fall
  // back on.
  const int status = run("", "");
  EXPECT_NE(status, 0);
  const std::string e = err();
  EXPECT_NE(e.find("cannot open its window"), std::string::npos) << e;
  EXPECT_NE(e.find("PLAT_SCRIPT"), std::string::npos) << e;
  EXPECT_NE(e.find("xvfb-run -a " + app), std::string::npos) << e;  // a line that can run
  EXPECT_NE(e.find("xvfb-run"), std::string::npos) << e;
  EXPECT_EQ(out(), "");  // main never ran
}

TEST_F(App, ClosingTheWindowSetsQuitAndEveryWaitReturnsThree) {
  ASSERT_EQ(run("PLAT_HEADLESS=1", "--close-self"), 0) << err();
  const std::string o = out();
  EXPECT_NE(o.find("event 3 "), std::string::npos) << o;
  EXPECT_NE(o.find("quit 1\nafter 3\n"), std::string::npos) << o;
}

TEST_F(App, ScriptedKeysGiveTheirEventCodes) {
  {
    // The inner block closes the file, so the script is completely written before the program
    // starts to read it.
    std::ofstream s(path("keys.txt"));
    s << "key shift+tab\nkey tab\nkey ctrl+home\nkey ctrl+end\nkey shift+left\n"
         "key shift+right\nkey ctrl+left\nkey ctrl+shift+left\nkey ctrl+right\n"
         "key f1\nkey f10\nkey alt+x\ntext a\nkey ctrl+a\nkey esc\nrclick 30 40\n"
         "click 50 60\nclose\n";
  }
  ASSERT_EQ(run("PLAT_HEADLESS=1 PLAT_SCRIPT=keys.txt", "--events"), 0) << err();
  // Comparing the whole list also catches extra events and a wrong order: 18 script commands give
  // 16 events. Each line is the code and the mouse position, which stays at 50 60 for the closing
  // 3.
  std::vector<std::string> events;
  for (const auto& l : lines())
    if (l.compare(0, 6, "event ") == 0) events.push_back(l.substr(6));
  // F10 and Alt+X are system keys: no event.
  const std::vector<std::string> expected = {
      "2063 0 0", "9 0 0",    "2167 0 0", "2165 0 0", "52 0 0",    "54 0 0",    "2163 0 0",
      "2163 0 0", "2164 0 0", "2107 0 0", "97 0 0",   "1 0 0",     "27 0 0",    "1026 30 40",
      "1025 50 60", "3 50 60"};
  EXPECT_EQ(events, expected);
  EXPECT_NE(out().find("quit 1\nafter 3\n"), std::string::npos);
}

// ---- the X11 back end in a virtual X server ------------------------------------------

std::string find_program(const char* name) {
  // Returns the first match along PATH, skipping empty entries; an empty result makes the tests
  // below skip themselves.
  for (const auto& d : plat::split_path_list(plat::env("PATH"))) {
    const fs::path p = fs::path(d) / name;
    if (!d.empty() && fs::exists(p)) return p.string();
  }
  return "";
}

class X11 : public App {
 protected:
  // Starts a virtual X server on a free display (it picks the number itself).
  bool start_server(const std::string& screen) {
    // The server writes its display number to descriptor 3, which goes to the file "display". It
    // runs in the background, and its process id is saved for TearDown.
    const std::string cmd = "Xvfb -displayfd 3 -screen 0 " + screen + " -nolisten tcp 3> " +
                            q(path("display")) + " > " + q(path("xvfb.log")) +
                            " 2>&1 & echo $! > " + q(path("xvfb.pid"));
    // This status is only that of the shell line and says nothing about whether the server came
    // up. That shows when the display number appears in its file. The process id is recorded
    // before the wait, so TearDown stops the server even if the wait fails.
    if (plat::run_command(cmd) != 0) return false;
    started.push_back(trim(fwt::read_file(path("xvfb.pid"))));
    if (!wait_until([&] { return !trim(fwt::read_file(path("display"))).empty(); })) return false;
    display = ":" + trim(fwt::read_file(path("display")));
    return true;
  }
  int x(const std::string& command) {
    return plat::run_command("DISPLAY=" + display + " " + command);
  }
  static std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }
  // For a program still running in the background, whose output file grows while the test watches
  // it.
  bool out_has(const std::string& text, double seconds = 30) {
    return wait_until([&] { return out().find(text) != std::string::npos; }, seconds);
  }
  std::string display;
};

TEST_F(X11, TheCommandLineOfTheNoWindowMessageStartsTheProgram) {
  if (find_program("xvfb-run").empty() || find_program("xauth").empty())
    GTEST_SKIP() << "xvfb-run and xauth are needed";
  ASSERT_NE(run("", ""), 0);
  const std::string e = err();
  const size_t at = e.find("xvfb-run -a ");
  ASSERT_NE(at, std::string::npos) << e;
  // Takes the text from "xvfb-run" to the end of its line, or to the end of the message if no line
  // break follows.
  const std::string line = e.substr(at, e.find('\n', at) - at);
  // The line as the message gives it, with the program's own way to end at once.
  EXPECT_EQ(plat::run_command("cd " + q(dir) + " && env -u PLAT_SCRIPT -u PLAT_HEADLESS " + line +
                              " --close-self > out.txt 2> err.txt"),
            0)
      << err();
  EXPECT_EQ(client(), std::make_pair(1024, 768)) << out() << err();
}

TEST_F(X11, WindowInputResizeAndClose) {
  if (find_program("Xvfb").empty() || find_program("xdotool").empty())
    GTEST_SKIP() << "Xvfb and xdotool are needed";
  ASSERT_TRUE(start_server("1280x1024x24")) << fwt::read_file(path("xvfb.log"));

  ASSERT_EQ(plat::run_command("cd " + q(dir) + " && env -u PLAT_SCRIPT -u PLAT_HEADLESS DISPLAY=" +
                              display + " " + q(app) + " --events > out.txt 2> err.txt & echo $! > app.pid"),
            0);
  const std::string app_pid = trim(fwt::read_file(path("app.pid")));
  started.push_back(app_pid);
  // Input sent before the program is ready could be lost, so nothing is sent until it says so.
  ASSERT_TRUE(out_has("ready\n")) << out() << err();
  EXPECT_EQ(client(), std::make_pair(1024, 768));  // the rule on a 1280-pixel desktop

  std::string wid;
  ASSERT_TRUE(wait_until([&] {
    // run_command gives back only a status, so the window id goes through a file. The search is
    // repeated until it finds the window.
    x("xdotool search --name FWPROBE > " + q(path("wid")) + " 2>/dev/null");
    std::istringstream in(fwt::read_file(path("wid")));
    in >> wid;
    return !wid.empty();
  }));
  // No window manager runs on this server to give the window the focus, and the keys go to
  // whichever window has it.
  ASSERT_EQ(x("xdotool windowfocus " + wid), 0);
  ASSERT_EQ(x("xdotool key --delay 30 shift+Tab ctrl+Home shift+Left F1"), 0);
  ASSERT_EQ(x("xdotool mousemove --window " + wid + " 100 120"), 0);
  // F1 was sent last, so once its event is printed the earlier keys have been handled and their
  // order can be checked.
  EXPECT_TRUE(out_has("event 2107 ")) << out();
  ASSERT_EQ(x("xdotool click 1"), 0);
  EXPECT_TRUE(out_has("event 1025 100 120\n")) << out();
  const std::string o = out();
  const size_t a = o.find("event 2063 "), b = o.find("event 2167 "), c = o.find("event 52 "),
               d = o.find("event 2107 ");
  ASSERT_NE(a, std::string::npos) << o;
  ASSERT_NE(b, std::string::npos) << o;
  ASSERT_NE(c, std::string::npos) << o;
  EXPECT_TRUE(a < b && b < c && c < d) << o;

  // A resize from outside is undone.
  ASSERT_EQ(x("xdotool windowsize " + wid + " 500 400"), 0);
  // The window is put back some time after the request, so the geometry is polled rather than read
  // once.
  EXPECT_TRUE(wait_until([&] {
    x("xdotool getwindowgeometry " + wid + " > " + q(path("geometry")));
    return fwt::read_file(path("geometry")).find("Geometry: 1024x768") != std::string::npos;
  })) << fwt::read_file(path("geometry"));
  ASSERT_EQ(x("xdotool key s"), 0);
  ASSERT_TRUE(out_has("event 115 "));
  const std::string after = out();
  // The search starts at the event for 's' (115), because the size reported at startup is the same
  // text and would match on its own.
  EXPECT_NE(after.find("client 1024 768\n", after.find("event 115 ")), std::string::npos) << after;

  // Closing the window the window manager's way ends every wait with 3.
  ASSERT_EQ(x(q(closer) + " " + wid), 0);
  EXPECT_TRUE(out_has("quit 1\nafter 3\n")) << out() << err();
  // Signal 0 only asks whether the process exists. A failure means the program has really ended
  // and not just printed its last lines.
  EXPECT_TRUE(wait_until([&] { return plat::run_command("kill -0 " + app_pid + " 2>/dev/null") != 0; }));
}

TEST_F(X11, SmallerDesktopGivesTheSmallerWindow) {
  if (find_program("Xvfb").empty()) GTEST_SKIP() << "Xvfb is needed";
  ASSERT_TRUE(start_server("1024x768x24")) << fwt::read_file(path("xvfb.log"));
  ASSERT_EQ(plat::run_command("cd " + q(dir) + " && env -u PLAT_SCRIPT -u PLAT_HEADLESS DISPLAY=" +
                              display + " " + q(app) + " > out.txt 2> err.txt"),
            0)
      << err();
  // A desktop of exactly 1024 is not wider than 1024, so the next smaller size applies on a real X
  // screen as well.
  EXPECT_EQ(client(), std::make_pair(800, 600));
}

}  // namespace
