/*
 * Checks the screen dump in its three output forms, PCL, monochrome EPS and colour EPS, against
 * the pixels of the back buffer. Tests draw something, choose port, type and orientation through
 * the global print settings, write a file into a temporary folder and parse it back with the dump
 * reader. The later tests cover how print_screen delivers a dump: to a file, to a shell command,
 * or not at all, with a message box that says why. Others edit the settings through the menus, and
 * if Ghostscript is found it renders the EPS for comparison. The Dump fixture restores the
 * settings after each test, which the test of the defaults relies on.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "dump_reader.h"
#include "fw_harness.h"
#include "platform/clock.h"
#include "platform/crt.h"

namespace fs = std::filesystem;

namespace {

constexpr int W = 640, H = 480;

// A screen with every colour in blocks, lines and text, so that every mapping shows.
void draw_pattern() {
  // The fixed seed gives the same pattern in every run; the unsigned arithmetic wraps, which is
  // well defined.
  unsigned seed = 12345;
  for (int by = 0; by < H; by += 8)
    for (int bx = 0; bx < W; bx += 8) {
      seed = seed * 1103515245u + 12345u;
      // Bits 16 to 19 of the seed pick one of the 16 colours; the low bits of such a generator
      // repeat too soon to be used.
      fill_rect(bx, by, bx + 7, by + 7, (seed >> 16) & 15);
    }
  for (int i = 0; i < 40; ++i) draw_line(i * 16, 0, 639 - i * 16, 479, i % 16);
  flush_lines();
  set_text_colors(14, 1);
  ui_settings.field_width = 60;
  text_printf(20, 200, "%s", "The quick brown fox 0123456789");
}

class Dump : public fwt::Fixture {
 protected:
  void SetUp() override {
    fwt::Fixture::SetUp();
    dir = fwt::temp_dir();
    // Taken as a whole record before a test can change anything; TearDown writes it back, so
    // setters called in a test need no undoing.
    saved = print_settings;
    // A fixed clock makes the creation date in the EPS header predictable.
    plat::set_fixed_now("2024-03-05 10:20:30");
  }
  void TearDown() override {
    print_settings = saved;
    plat::set_fixed_now("");
    fs::remove_all(dir);
    fwt::Fixture::TearDown();
  }
  std::string path(const char* name) const { return dir + "/" + name; }
  std::string dir;
  print_settings_record saved;
};

// Row bits of the PCL raster against the back buffer.
void expect_pcl_matches_screen(const fwt::pcl_dump& d, bool portrait) {
  // Portrait gives 480 rows of 80 bytes, landscape 640 rows of 60. A failed ASSERT leaves only
  // this helper, not the test that called it.
  ASSERT_EQ(d.rows.size(), static_cast<size_t>(portrait ? H : W));
  int mismatches = 0;
  for (size_t r = 0; r < d.rows.size(); ++r) {
    const auto& row = d.rows[r];
    ASSERT_EQ(row.size(), static_cast<size_t>(portrait ? W / 8 : H / 8));
    const int samples = portrait ? W : H;
    for (int j = 0; j < samples; ++j) {
      // The leftmost sample is the highest bit of its byte: sample 9 is bit 6 of byte 1.
      const bool ink = (row[j / 8] >> (7 - j % 8)) & 1;
      const int x = portrait ? j : static_cast<int>(r);
      // In landscape a raster row is a screen column read from the bottom up, so sample 0 of a row
      // is y = 479.
      const int y = portrait ? static_cast<int>(r) : H - 1 - j;
      // Colours 8 to 15 print as ink and 0 to 7 as paper.
      if (ink != (fwt::pixel(x, y) > 7)) ++mismatches;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST_F(Dump, PclPortraitOfA640By480Screen) {
  draw_pattern();
  set_print_orientation(1);
  write_pcl(path("p.pcl").c_str());
  const fwt::pcl_dump d = fwt::read_pcl(fwt::read_file(path("p.pcl")));
  ASSERT_TRUE(d.well_formed);
  // Positions are in 1/720 inch. At 150 dpi the picture is 640 / 150 inches wide, so centring it
  // on 8.5 inches gives (8.5 - 4.2667) / 2 x 720 = 1524; the top is one inch down, 720.
  EXPECT_EQ(d.before, (std::vector<std::string>{"E", "&l0E", "&a720V", "&a1524H", "*t150R",
                                                "*t150R", "*r1A"}));
  EXPECT_EQ(d.after, (std::vector<std::string>{"E"}));
  expect_pcl_matches_screen(d, true);
}

TEST_F(Dump, PclLandscapeOfA640By480Screen) {
  draw_pattern();
  set_print_orientation(0);
  write_pcl(path("l.pcl").c_str());
  const std::string bytes = fwt::read_file(path("l.pcl"));
  const fwt::pcl_dump d = fwt::read_pcl(bytes);
  ASSERT_TRUE(d.well_formed);
  // v = 888; h = 755 (8.5 - 6.4 is just below 2.1, so the product is just below 756).
  EXPECT_EQ(d.before,
            (std::vector<std::string>{"E", "&l0E", "&a888V", "&a755H", "*t75R", "*r1A"}));
  EXPECT_EQ(d.after, (std::vector<std::string>{"E"}));
  expect_pcl_matches_screen(d, false);
  // The exact bytes of the start and of the first row.
  const std::string start = "\x1b" "E\x1b&l0E\x1b&a888V\x1b&a755H\x1b*t75R\x1b*r1A\x1b*b60W";
  EXPECT_EQ(bytes.compare(0, start.size(), start), 0);
  // start already holds the first row's 6-byte command, so it is taken off before counting 640
  // rows of 6 + 60 bytes; the last 2 bytes are the closing reset.
  EXPECT_EQ(bytes.size(), start.size() - 6 + 640 * (6 + 60) + 2);
}

TEST(PclResolution, StepsAt75And150) {
  struct c {
    double a, b;
    int r;
  };
  // The larger of the two values decides, and a limit belongs to the higher step: 75 already gives
  // 150 and 150 gives 300. The pair 80 and 45.7 is 640 / 8 and 480 / 10.5, the portrait case
  // above; 640 / 10.5 and 60 is the landscape one, which stays at 75.
  for (const c& k : {c{0, 0, 75}, c{74.99, 10, 75}, c{75, 0, 150}, c{10, 75, 150},
                     c{149.9, 0, 150}, c{150, 0, 300}, c{80, 45.7, 150},
                     c{640 / 10.5, 60, 75}, c{1000, 2000, 300}}) {
    EXPECT_EQ(pcl_resolution(k.a, k.b), k.r) << k.a << " " << k.b;
  }
}

// Colour 1 is below 8, so nothing may be inked: zero bits in PCL, and the digit F in EPS, where
// white is the highest value.
TEST_F(Dump, AllBlueScreenPrintsAsPaper) {
  fill_screen(1);
  write_pcl(path("b.pcl").c_str());
  const fwt::pcl_dump d = fwt::read_pcl(fwt::read_file(path("b.pcl")));
  ASSERT_EQ(d.rows.size(), 480u);
  for (const auto& row : d.rows)
    for (uint8_t byte : row) ASSERT_EQ(byte, 0);
  write_eps_color(path("b.eps").c_str());
  const fwt::eps_dump c = fwt::read_eps(fwt::read_file(path("b.eps")));
  ASSERT_EQ(c.data.size(), 640u);
  // A colour line has three hex digits for each of its 480 samples.
  for (const auto& l : c.data) ASSERT_EQ(l, std::string(3 * 480, 'F'));
  write_eps_mono(path("m.eps").c_str());
  const fwt::eps_dump m = fwt::read_eps(fwt::read_file(path("m.eps")));
  ASSERT_EQ(m.data.size(), 640u);
  for (const auto& l : m.data) ASSERT_EQ(l, std::string(480, 'F'));
}

TEST_F(Dump, EpsHeaderLines) {
  set_print_title("KIVO");
  set_print_orientation(1);
  write_eps_color(path("c.eps").c_str());
  const fwt::eps_dump d = fwt::read_eps(fwt::read_file(path("c.eps")));
  EXPECT_TRUE(d.crlf);
  // The whole header is compared line by line, since it is also what the renderer has to follow.
  // The rotate line is there for portrait only: it turns the sideways picture upright and scales
  // it to three quarters.
  const std::vector<std::string> expected = {
      "%!PS-Adobe-2.0 EPSF-2.0",
      "%%Creator: CVLN KiVo",
      "%%CreationDate: Tue Mar  5 10:20:30 2024",
      "%%Title: KIVO",
      "%%BoundingBox: 0 324 612 792",
      "%%Pages 1",
      "%%EndComments",
      "%%Page: 1 1",
      "/picstr 480 string def",
      "606 324 translate 90 rotate 0.75 0.75 scale",
      "36 36 moveto currentpoint translate 540 720 scale",
      "480 640 4 [480 0 0 -640 0 640] {currentfile picstr readhexstring pop}",
      "false 3 colorimage",
  };
  EXPECT_EQ(d.header, expected);
  EXPECT_EQ(d.lines.back(), "showpage");

  // No title still leaves the title line in place, with nothing after the colon.
  set_print_title(nullptr);
  set_print_orientation(0);
  write_eps_mono(path("m.eps").c_str());
  const fwt::eps_dump m = fwt::read_eps(fwt::read_file(path("m.eps")));
  // One line fewer than the 13 above, because landscape has no rotate line; the indexes from 9 on
  // move up by one.
  ASSERT_EQ(m.header.size(), 12u);
  EXPECT_EQ(m.header[3], "%%Title: ");
  EXPECT_EQ(m.header[4], "%%BoundingBox: 0 0 612 792");
  EXPECT_EQ(m.header[9], "36 36 moveto currentpoint translate 540 720 scale");
  EXPECT_EQ(m.header[11], "image");
}

TEST_F(Dump, EpsDataIsTheScreenAQuarterTurned) {
  draw_pattern();
  write_eps_color(path("c.eps").c_str());
  write_eps_mono(path("m.eps").c_str());
  const fwt::eps_dump c = fwt::read_eps(fwt::read_file(path("c.eps")));
  const fwt::eps_dump m = fwt::read_eps(fwt::read_file(path("m.eps")));
  ASSERT_EQ(c.data.size(), 640u);
  ASSERT_EQ(m.data.size(), 640u);
  // Red, green and blue digits of colours 8 to 15; the lower eight are all printed as FFF.
  static const char* const ink[8] = {"000", "009", "080", "064", "900", "606", "840", "333"};
  int bad = 0;
  for (int x = 0; x < W; ++x) {
    ASSERT_EQ(c.data[x].size(), 3u * H);
    ASSERT_EQ(m.data[x].size(), static_cast<size_t>(H));
    for (int y = 0; y < H; ++y) {
      const int n = fwt::pixel(x, y);
      // An EPS line is a screen column from the bottom up: y = 479 is sample 0 and y = 0 is sample
      // 479.
      const int s = H - 1 - y;
      if (c.data[x].compare(3 * s, 3, n < 8 ? "FFF" : ink[n - 8]) != 0) ++bad;
      if (m.data[x][s] != (n < 8 ? 'F' : '0')) ++bad;
    }
  }
  EXPECT_EQ(bad, 0);
}

TEST_F(Dump, TypeChoosesTheWriter) {
  struct type_case {
    int type;
    const char* start;
  };
  // Type 7 is not in the list and comes out as colour PostScript, like type 2. The "\x1b" "E"
  // literal is split because E is a hex digit and would otherwise become part of the escape.
  for (const type_case t : {type_case{0, "%!PS"}, {1, "\x1b" "E"}, {2, "%!PS"}, {7, "%!PS"}}) {
    const std::string out = path(("t" + std::to_string(t.type)).c_str());
    set_print_port(out.c_str());
    set_print_type(t.type);
    set_print_label("");
    print_screen();
    const std::string bytes = fwt::read_file(out);
    EXPECT_EQ(bytes.compare(0, std::strlen(t.start), t.start), 0) << t.type;
    // Only the colour form contains colorimage, which tells types 0 and 2 apart where their first
    // bytes are the same.
    if (t.type != 1) {
      EXPECT_EQ(bytes.find("colorimage") != std::string::npos, t.type != 0) << t.type;
    }
  }
}

TEST_F(Dump, PortWithACommandRunsItOnATemporaryFileThatIsThenRemoved) {
  const std::string script = path("spool.sh");
  {
    std::ofstream s(script);
    // The script keeps a copy of the file it is given, as well as its name and the number of
    // arguments, because the file itself is gone by the time the test can look.
    s << "cp \"$1\" '" << dir << "/copy'\n"
      << "printf '%s\\n' \"$1\" > '" << dir << "/arg'\n"
      << "printf '%s\\n' \"$#\" > '" << dir << "/count'\n"
      << "echo 'to the null device'\n";
  }
  const std::string port = "!sh " + plat::shell_quote(script);
  set_print_port(port.c_str());
  set_print_type(2);
  // The command starts after the '!', so its position is 1 here; 0 means that the port is a plain
  // file name.
  EXPECT_EQ(port_command_pos(), 1);
  // The capture also catches what a child process prints, so the script's echo would show up here
  // if it were not discarded.
  testing::internal::CaptureStdout();
  print_screen();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("to the null device"), std::string::npos);
  const std::string copy = fwt::read_file(path("copy"));
  EXPECT_EQ(copy.compare(0, 4, "%!PS"), 0);
  EXPECT_EQ(fwt::read_file(path("count")), "1\n");
  std::string arg = fwt::read_file(path("arg"));
  // pop_back on an empty string is undefined, so this has to stop the test first; the character
  // dropped is the newline from printf.
  ASSERT_FALSE(arg.empty());
  arg.pop_back();
  EXPECT_FALSE(fs::exists(arg));  // removed after the command
  EXPECT_FALSE(fs::exists(path("screen.ps")));
}

TEST_F(Dump, LabelIsOnTheDumpOnlyAndAnEmptyOneLeavesTheBarAlone) {
  ui_settings.screen_bg = 1;
  clear_screen();
  set_print_type(0);
  set_print_port(path("with.eps").c_str());
  set_print_label("ABC");
  print_screen();
  set_print_port(path("without.eps").c_str());
  set_print_label("");
  print_screen();
  const fwt::eps_dump with = fwt::read_eps(fwt::read_file(path("with.eps")));
  const fwt::eps_dump without = fwt::read_eps(fwt::read_file(path("without.eps")));
  ASSERT_EQ(with.data.size(), 640u);
  ASSERT_EQ(without.data.size(), 640u);
  int label_ink = 0, other_ink = 0;
  for (int x = 0; x < W; ++x)
    for (int y = 0; y < H; ++y) {
      const bool ink = with.data[x][H - 1 - y] == '0';
      // The label starts at x = 4 and its three letters of 8 pixels end before x = 28; ink outside
      // this area would mean something else got onto the dump.
      if (x >= 4 && x < 4 + 3 * 8 && y < ui_settings.row_height)
        label_ink += ink;
      else
        other_ink += ink;
      // The background is colour 1, which prints as paper, so without a label the page has no ink
      // at all.
      ASSERT_EQ(without.data[x][H - 1 - y], 'F');
    }
  EXPECT_GT(label_ink, 20);
  EXPECT_EQ(other_ink, 0);
  // The label was drawn on the screen for the dump, so the bar area must show the background
  // again.
  for (int x = 0; x < 40; ++x)
    for (int y = 0; y < ui_settings.row_height; ++y) ASSERT_EQ(fwt::pixel(x, y), 1);
}

// The texts on the screen while the dump's message box waited.
std::vector<std::string> box_texts;
// The watcher is a plain function without arguments, so what it sees has to go into a global.
void look_at_box() { box_texts = fwt::screen_texts(); }

bool box_says(const std::string& text) {
  for (const std::string& t : box_texts)
    if (t.find(text) != std::string::npos) return true;
  return false;
}

// Runs the dump; its message box, if it shows one, is looked at and closed with a key.
int dump_answering_its_box() {
  // Texts from an earlier dump's box would otherwise satisfy box_says.
  box_texts.clear();
  fwt::watch_checkpoints(look_at_box);
  fwt::post_move(1, 1);  // taken by the dump's own look at the queue
  fwt::checkpoint();
  // Queued before the dump starts, because print_screen does not return while its box waits for a
  // key.
  fwt::post_char(' ');
  const int result = print_screen();
  fwt::watch_checkpoints(nullptr);
  // If no box came up, the key is still queued and would answer the next dump's box.
  fwt::drain_queue();
  return result;
}

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  // Directory iteration has no defined order, so the names are sorted to be comparable.
  std::sort(names.begin(), names.end());
  return names;
}

// Each case fails at a different point: while writing, because the target is a folder, because its
// parent folder is absent, and twice in the print command. The shell itself reports 127 when it
// cannot find a command.
TEST_F(Dump, ADumpThatCannotBeWrittenSaysWhyAndReturnsZero) {
  set_print_type(0);
  set_print_label("");
  fs::create_directories(path("folder"));
  struct {
    std::string port, why;
  } cases[] = {
      {"/dev/full", "No space left on device"},
      {path("folder"), "it is a folder"},
      {path("missing/folder/x.ps"), "No such file or directory"},
      {"!false", "the print command ended with status 1"},
      {"!" + path("no-such-command"), "the print command ended with status 127"},
  };
  for (const auto& c : cases) {
    set_print_port(c.port.c_str());
    EXPECT_EQ(dump_answering_its_box(), 0) << c.port;
    EXPECT_TRUE(box_says("Screen dump not written:")) << c.port;
    EXPECT_TRUE(box_says(c.why)) << c.port;
  }
  // Absent folders are not created for a dump, and the folder used as a port stays empty.
  EXPECT_FALSE(fs::exists(path("missing")));
  EXPECT_TRUE(fs::is_directory(path("folder")));
  EXPECT_TRUE(fs::is_empty(path("folder")));
  // A dump that was written shows no box.
  set_print_port(path("fine.eps").c_str());
  EXPECT_EQ(dump_answering_its_box(), 1);
  EXPECT_TRUE(box_texts.empty() || !box_says("Screen dump not written:"));
}

TEST_F(Dump, ADumpCutShortByAFullDiskKeepsTheEarlierOne) {
  const std::string port = path("screen.ps");
  // A known content that does not start like a PostScript file, so that keeping and replacing it
  // can be told apart.
  const std::string earlier(8101, 'e');
  { std::ofstream(port) << earlier; }
  // Set explicitly because the mode of a new file depends on the umask; 0640 is looked for again
  // after the replacement.
  ASSERT_EQ(chmod(port.c_str(), 0640), 0);
  set_print_port(port.c_str());
  set_print_type(2);  // about a megabyte on this screen
  // A file-size limit stands in for the full disk: writes past it fail.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  // Only the soft limit is lowered, so the process may raise it again afterwards.
  small.rlim_cur = 64 * 1024;
  // By default this signal ends the process. Ignored, it lets the write fail with "File too large"
  // instead, so it must be set before the limit is.
  void (*saved_signal)(int) = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const int result = dump_answering_its_box();
  // Both are put back before any check, so that the test framework's own output is not held to the
  // limit and a failed check cannot leave it in force.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, saved_signal);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(box_says("File too large")) << (box_texts.empty() ? "" : box_texts.back());
  EXPECT_EQ(fwt::read_file(port), earlier);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"screen.ps"});  // nothing left beside it
  // With room again the dump replaces it, keeping its permissions.
  EXPECT_EQ(dump_answering_its_box(), 1);
  EXPECT_EQ(fwt::read_file(port).compare(0, 4, "%!PS"), 0);
  // The new file takes over 0640 from the one it replaces.
  EXPECT_EQ(fs::status(port).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"screen.ps"});
}

TEST_F(Dump, SettersKeepWithinTheirRecords) {
  const std::string long_text(300, 'p');
  set_print_port(long_text.c_str());
  // One byte of each record is left for the terminating zero: 255 characters of port and 79 of
  // label.
  EXPECT_EQ(std::strlen(print_settings.port), 255u);
  set_print_label(long_text.c_str());
  EXPECT_EQ(std::strlen(print_settings.label), 79u);
  set_print_port("lp!lpr -P x");
  // The '!' may stand further in: in "lp!lpr -P x" it is at index 2, so the command starts at 3.
  EXPECT_EQ(port_command_pos(), 3);
  EXPECT_STREQ(print_settings.port + port_command_pos(), "lpr -P x");
  set_print_port("screen.ps");
  EXPECT_EQ(port_command_pos(), 0);
}

// Runs without the fixture and reads the settings as they stand, so it holds only if the tests
// before it in the process have put them back.
TEST(PrintSettings, Defaults) {
  EXPECT_STREQ(print_settings.port, "screen.ps");
  EXPECT_EQ(print_settings.type.at, 2);
  EXPECT_STREQ(print_settings.type.list[2], "Color PostScript");
  EXPECT_EQ(print_settings.orientation.at, 1);
  EXPECT_STREQ(print_settings.orientation.list[0], "Landscape");
  EXPECT_STREQ(print_settings.label, "Corvalen");
  EXPECT_STREQ(print_settings.creator, "CVLN KiVo");
  EXPECT_EQ(print_settings.title, nullptr);
}

TEST_F(Dump, FileMenuRowDumpsOnceThePulldownHasGone) {
  ui_settings.screen_bg = 1;
  clear_screen();
  set_print_port(path("menu.eps").c_str());
  set_print_type(0);
  set_print_label("");
  // The dump must wait until the menu is off the screen; one made from inside the callback would
  // show the open pull-down.
  menu_item file_items[] = {
      {"&Print Screen  (^P)", nullptr, mi_action, 0, 0, 1, menu_print_screen},
      {nullptr, nullptr, 0, 0, 0, 0, nullptr},
  };
  fwt::post_char('p');
  EXPECT_EQ(run_menu(0, 20, file_items), 0);
  const fwt::eps_dump d = fwt::read_eps(fwt::read_file(path("menu.eps")));
  ASSERT_EQ(d.data.size(), 640u);
  // Every sample is paper only if neither the menu nor its highlight was still drawn on the colour
  // 1 background.
  for (const auto& l : d.data) ASSERT_EQ(l, std::string(480, 'F'));  // no menu on it
}

TEST_F(Dump, PrinterSetupEditsTheSettings) {
  print_settings.type.at = 2;
  print_settings.orientation.at = 1;
  // The rows step through their lists: type goes from index 2, the last of three, to 0, and
  // orientation from 1, the last of two, to 0.
  fwt::post_char('t');  // Color PostScript wraps to PostScript
  fwt::post_char('o');  // Portrait wraps to Landscape
  fwt::post_char('p');
  fwt::post_char(11);
  fwt::post_text("out.pcl");
  // 13 takes over the typed port and 27 then closes the setup.
  fwt::post_char(13);
  fwt::post_char(27);
  EXPECT_EQ(menu_printer_setup(nullptr), 0);
  EXPECT_EQ(print_settings.type.at, 0);
  EXPECT_EQ(print_settings.orientation.at, 0);
  EXPECT_STREQ(print_settings.port, "out.pcl");
}

TEST_F(Dump, OverlongPortTypedInTheSetupStopsAtTheRowWidth) {
  set_print_label("Corvalen");
  const std::string typed(300, 'x');
  fwt::post_char('p');
  fwt::post_text(typed.c_str());
  fwt::post_char(13);
  fwt::post_char(27);
  menu_printer_setup(nullptr);
  // The limit for typing is the width of the row, well under the 255 characters the setter
  // accepts.
  EXPECT_EQ(std::strlen(print_settings.port), 80u);  // the row's width
  EXPECT_EQ(std::string(print_settings.port, 80), std::string(80, 'x'));
  // The label is checked as well, because text that ran past the port's room could reach other
  // settings.
  EXPECT_STREQ(print_settings.label, "Corvalen");
}

// Ghostscript reads the EPS back: one sample per device pixel, the documented colours.

std::string find_gs() {
  for (const auto& d : plat::split_path_list(plat::env("PATH"))) {
    const fs::path p = fs::path(d) / "gs";
    // Empty parts of PATH are skipped; otherwise a gs in the current folder would be picked up.
    if (!d.empty() && fs::exists(p)) return p.string();
  }
  return "";
}

// Gives the colour a pixel should have after rendering, in the byte order of the image reader: red
// in the low byte. In monochrome every ink is black.
uint32_t expected_rgb(int n, bool color) {
  static const char* const ink[8] = {"000", "009", "080", "064", "900", "606", "840", "333"};
  if (n < 8) return 0xFFFFFF;
  if (!color) return 0;
  // Multiplying by 17 widens one hex digit to a full byte: 9 becomes 153 (0x99) and F becomes 255.
  // Colour 9, "009", so gives 0x990000.
  auto v = [](char h) { return (h >= 'A' ? h - 'A' + 10 : h - '0') * 17; };
  const char* t = ink[n - 8];
  return v(t[0]) | (v(t[1]) << 8) | (v(t[2]) << 16);
}

void render_and_compare(const std::string& gs, const std::string& eps, const std::string& ppm,
                        double dpi, bool portrait, bool color) {
  // The page is fixed at 612 x 792 points and interpolation is off, so that samples keep sharp
  // edges and the comparison can be exact.
  const std::string cmd = plat::shell_quote(gs) +
                          " -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=ppmraw -dDEVICEWIDTHPOINTS=612"
                          " -dDEVICEHEIGHTPOINTS=792 -dFIXEDMEDIA -dInterpolateControl=0 -r" +
                          std::to_string(static_cast<int>(dpi)) +
                          " -sOutputFile=" + plat::shell_quote(ppm) + " " +
                          plat::shell_quote(eps) + " > nul";
  ASSERT_EQ(plat::run_command(cmd), 0) << cmd;
  fwt::ppm_image img;
  ASSERT_TRUE(fwt::read_ppm(ppm, img));
  // Device pixels per point. At 64 dpi the 540 points of the picture's width are 480 pixels, one
  // for each sample.
  const double k = dpi / 72.0;
  ASSERT_EQ(img.width, static_cast<int>(std::lround(612 * k)));
  int bad = 0;
  for (int x = 0; x < W; ++x)
    for (int y = 0; y < H; ++y) {
      // Sample s of image row r, at its centre in the unit square.
      const double u = (H - 1 - y + 0.5) / H, v = 1 - (x + 0.5) / W;
      double px, py;
      if (portrait) {
        // Follows the header's rotate line. A point (a, b) before it lands at (606 - 0.75 b, 324 +
        // 0.75 a); with b = 36 + 720 v and a = 36 + 540 u this gives the two formulas.
        px = 579 - 540 * v;
        py = 351 + 405 * u;
      } else {
        px = 36 + 540 * u;
        py = 36 + 720 * v;
      }
      // PostScript counts y from the bottom of the page and the image from its top, hence 792 -
      // py.
      const int dx = static_cast<int>(std::floor(px * k)), dy = static_cast<int>(std::floor((792 - py) * k));
      // Mismatches are all counted but only the first four are printed; bad goes up only when the
      // colours differ.
      if (img.at(dx, dy) != expected_rgb(fwt::pixel(x, y), color) && ++bad < 5)
        ADD_FAILURE() << "screen " << x << "," << y << " colour " << fwt::pixel(x, y)
                      << " rendered " << std::hex << img.at(dx, dy);
    }
  EXPECT_EQ(bad, 0);
  if (!portrait) {
    // One sample is one device pixel: the picture fills 480 x 640 pixels exactly, paper
    // around it.
    EXPECT_EQ(img.at(31, 100), 0xFFFFFFu);
    EXPECT_EQ(img.at(32 + 480, 100), 0xFFFFFFu);
  }
}

TEST_F(Dump, GhostscriptRendersTheBackBuffer) {
  const std::string gs = find_gs();
  if (gs.empty()) GTEST_SKIP() << "Ghostscript (gs) is not installed";
  draw_pattern();
  set_print_orientation(0);
  write_eps_color(path("c.eps").c_str());
  write_eps_mono(path("m.eps").c_str());
  render_and_compare(gs, path("c.eps"), path("c.ppm"), 64, false, true);
  render_and_compare(gs, path("m.eps"), path("m.ppm"), 64, false, false);
  // Portrait: rotated back upright and scaled to 75 %; at 256 dpi a sample is 3 pixels.
  set_print_orientation(1);
  // Written after the change of orientation, because the rotate line goes into the file at this
  // point and cannot be chosen when rendering.
  write_eps_color(path("p.eps").c_str());
  // The width on the page is 0.75 x 540 = 405 points, which at 256 dpi is 1440 pixels, 3 for each
  // of the 480 samples.
  render_and_compare(gs, path("p.eps"), path("p.ppm"), 256, true, true);
}

}  // namespace
