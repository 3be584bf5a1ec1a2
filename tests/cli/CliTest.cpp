// The fvshadow-sim command line as a CI job meets it: exit codes, messages
// for bad input, versions, and output a machine can read.
#include "fvimage/FvImage.h"
#include "support/UefiExtract.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

namespace {

using nlohmann::json;
using testsupport::TempDir;

// Starts the built simulator as a child process in a temporary directory and judges it by its exit
// status, stdout and stderr. Sim turns an argument string into one shell command, and the tests
// hold the Result against tables of cases or parse its stdout as JSON. Scenario files go into the
// same directory first, since the command names them relative to it. Tests share no files with
// each other, but the cases of one table do, so what one case leaves on disk is there for the
// next.
const std::filesystem::path kSim =
    std::filesystem::path(FVSHADOW_BINARY_DIR) / "tools/fvshadow-sim/fvshadow-sim";

// The status is compared directly with the documented exit codes 0 to 3. Both streams are held in
// full, so a test can search one and print the other when it fails.
struct Result {
  int status;
  std::string out, err;
};

// Runs fvshadow-sim in dir with the arguments (shell words).
Result Sim(const TempDir &dir, const std::string &arguments) {
  // The program path and the redirection are resolved after the cd, so both must be absolute. The
  // paths are quoted against spaces, while the arguments stay bare for the shell to split: "run
  // s.json" becomes (cd 'DIR' && 'SIM' run s.json 2>'DIR/stderr').
  const std::string command = "(cd '" + dir.path().string() + "' && '" + kSim.string() + "' " +
                              arguments + " 2>'" + (dir / "stderr").string() + "')";
  // The next call overwrites stderr in the same directory, so the texts are read into the Result
  // now rather than returned as paths.
  int status = testsupport::RunShell(command, dir / "stdout");
  return {status, testsupport::ReadText(dir / "stdout"), testsupport::ReadText(dir / "stderr")};
}

// Replaces any file of that name. The stream is a temporary, so it is flushed and closed when the
// statement ends, before a following Sim opens the file.
void Write(const TempDir &dir, const std::string &name, const std::string &text) {
  std::ofstream(dir / name) << text;
}

// Every bad input, with the exit code and a fragment the message must hold.
TEST(Cli, BadInputsAreRefusedWithTheirPlace) {
  struct Case {
    const char *arguments;
    const char *file; // written as the scenario "s.json" when set
    int status;
    const char *message;
  };
  const Case cases[] = {
      // Scenario keys and values, each named by its JSON path.
      {"run s.json", R"({"imgae": "x.fd", "boots": [{}]})", 3,
       "s.json: scenario: unknown key 'imgae' (did you mean 'image'?)"},
      {"run s.json", R"({"boots": [{"mdoe": "S3"}]})", 3,
       "boots[0]: unknown key 'mdoe' (did you mean 'mode'?)"},
      {"run s.json", R"({"boots": [{}, {"mode": "S33"}]})", 3,
       "boots[1].mode: unknown boot mode 'S33' (did you mean 'S3'?)"},
      {"run s.json", R"({"layout": "synthesise", "boots": [{}]})", 3,
       "layout: unknown value 'synthesise' (did you mean 'synthesize'?); use image, synthesize"},
      {"run s.json", R"({"boots": [{"os": "scribbel"}]})", 3,
       "boots[0].os: unknown value 'scribbel' (did you mean 'scribble'?); use scribble, preserve"},
      {"run s.json", R"({"boots": [{"notifyOrder": "revers"}]})", 3,
       "boots[0].notifyOrder: unknown value 'revers' (did you mean 'reverse'?)"},
      {"run s.json", R"({"boots": [{"dispatched": "som"}]})", 3,
       "boots[0].dispatched: unknown value 'som'; use default, all, none"},
      {"run s.json", R"({"boots": [{"fail": [{"service": "AllocPages"}]}]})", 3,
       "boots[0].fail[0].service: unknown service 'AllocPages' (did you mean 'AllocatePages'?)"},
      {"run s.json", R"({"boots": [{"fail": [{"call": 2}]}]})", 3,
       "boots[0].fail[0]: needs a \"service\""},
      {"run s.json", R"({"boots": [{"fail": [{"service": "GetVariable", "status": "EFI_OOPS"}]}]})",
       3, "boots[0].fail[0].status: unknown status 'EFI_OOPS'"},
      {"run s.json", R"({"cmos": {"0x84": "one"}, "boots": [{}]})", 3,
       "cmos[\"0x84\"]: 'one' is not a number"},
      {"run s.json", R"({"cmos": {"0x184": 1}, "boots": [{}]})", 3,
       "cmos[\"0x184\"]: 0x184 exceeds 0xFF"},
      {"run s.json", R"({"memory": {"base": true}, "boots": [{}]})", 3,
       "memory.base: must be a number or a hex string, not boolean"},
      {"run s.json", R"({"base": "0x100000000", "boots": [{}]})", 3,
       "base: 0x100000000 exceeds 0xFFFFFFFF"},
      {"run s.json", R"({"image": 7, "boots": [{}]})", 3, "image: must be a string, not number"},
      {"run s.json", R"({"boots": [{"expect": {"course": "fresh", "corse": 1}}]})", 3,
       "boots[0].expect: unknown key 'corse' (did you mean 'course'?)"},
      {"run s.json", R"({"boots": [{"expect": {"statuses": {"EndOfPei": "EFI_SUCCESS"}}}]})", 3,
       "boots[0].expect.statuses: unknown value 'EndOfPei'"},
      {"run s.json", R"({"lists": {"reuseHooks": ["IsFreshCopyNeeded"]}, "boots": [{}]})", 3,
       "lists.reuseHooks[0]: unknown value 'IsFreshCopyNeeded'"},
      {"run s.json", R"({"lists": {"refreshFiles": ["00000000-0000-0000-0000-000000000001"]},
                         "boots": [{}]})",
       3, "first 32 bits are 0 ends the list"},
      {"run s.json", R"({"boots": []})", 3, "boots: is empty: a scenario runs at least one boot"},
      {"run s.json", R"({"image": "sample"})", 3, "scenario: needs a \"boots\""},
      {"run s.json", R"([1, 2])", 3, "scenario: must be an object, not array"},
      {"run s.json", R"({"boots": [)", 3, "s.json: not valid JSON: parse error at line"},
      {"run s.json", R"({"image": ".", "boots": [{}]})", 3, ": is a directory, not a flash image"},
      {"run s.json", R"({"image": "empty.fd", "boots": [{}]})", 3,
       "no firmware volume in the image"},
      // Files and command-line values.
      {"run missing.json", nullptr, 3, "missing.json: no such scenario file"},
      {"run .", nullptr, 3, ".: is a directory, not a scenario file"},
      {"plan .", nullptr, 3, ".: is a directory, not a flash image"},
      {"plan empty.fd", nullptr, 3, "empty.fd: no firmware volume in the image"},
      {"plan sample --base 0x100000000", nullptr, 2, "--base: 0x100000000 does not fit 32 bits"},
      {"plan sample --base ''", nullptr, 2, "--base: needs a value, got an empty string"},
      {"plan sample --base -5", nullptr, 2, "--base: '-5' is not a number"},
      {"plan sample --base 0xFFF00000", nullptr, 3,
       "base 0xFFF00000 + size 0x200000 runs past 4 GiB"},
      {"plan sample --boot-fv 0x1234", nullptr, 3, "no FV header at boot FV offset 0x1234"},
      {"plan sample --stop-file nope", nullptr, 2, "--stop-file:"},
      {"plan sample --reuse-hooks Bogus", nullptr, 2, "--reuse-hooks: unknown hook 'Bogus'"},
      {"plan sample --file-by-file 0xFFFFFFFF", nullptr, 2, "0xFFFFFFFF ends the list"},
      {"plan sample --layout synthesise", nullptr, 2, "--layout: synthesise not in"},
      {"plan", nullptr, 2, "fvshadow-sim: IMAGE is required"},
      {"pln sample", nullptr, 2, "unknown command 'pln' (did you mean 'plan'?)"},
      {"", nullptr, 2, "fvshadow-sim: A subcommand is required"},
      {"run s.json --jsn", R"({"boots": [{}]})", 2,
       "unknown option '--jsn' of 'run' (did you mean '--json'?); options:"},
      {"demo --dum x", nullptr, 2, "unknown option '--dum' of 'demo' (did you mean '--dump'?)"},
      {"plan sample --bse 0", nullptr, 2, "unknown option '--bse' of 'plan' (did you mean"},
      {"run s.json", R"({"memory": {"size": 0}, "boots": [{}]})", 3,
       "s.json: memory.size: must be at least one page (0x1000)"},
      {"run s.json", R"({"memory": {"base": "0x80000800"}, "boots": [{}]})", 3,
       "memory.base: must be a multiple of 0x1000"},
      {"run s.json", R"({"memory": {"base": "0xFFFFF000", "size": "0x2000"}, "boots": [{}]})", 3,
       "memory: base 0xFFFFF000 + size 0x2000 runs past 4 GiB"},
      {"run s.json", R"({"boots": [{}, {"corrupt": [{"fv": 5, "offset": 0, "xor": 1}]}]})", 3,
       "boots[1].corrupt[0]: no RAM copy 5 holds offset 0x0; the saved page lists 0 (0xFFE80000, "
       "0x80000 bytes)"},
      {"run s.json", R"({"boots": [{"corrupt": [{"fv": 0, "offset": "0x80000", "xor": 1}]}]})", 3,
       "boots[0].corrupt[0]: no RAM copy 0 holds offset 0x80000"},
      {"run s.json --dump empty.fd/sub", R"({"boots": [{}]})", 3,
       "--dump empty.fd/sub: cannot make the directory"},
      {"plan truncated.fd", nullptr, 3,
       "truncated.fd: damaged image: the FV at 0xFFFC0000 cannot be used (FvLength 0x80000 runs "
       "past the image end)"},
      {"plan odd.fd", nullptr, 3, "odd.fd: 0x1001 bytes is not a whole number of 4 KiB pages"},
      {"record missing.bin", nullptr, 3, "missing.bin: no such record file"},
      {"record empty.fd --at 0x1FFFFFFFF", nullptr, 2, "--at: 0x1FFFFFFFF does not fit 32 bits"},
      {"record empty.fd", nullptr, 3, "empty.fd: holds 0 bytes; a saved record is 0x188 bytes"},
  };
  TempDir dir;
  Write(dir, "empty.fd", "");
  std::filesystem::resize_file(dir / "empty.fd", 0x10000); // zeros: no FV
  std::filesystem::remove(dir / "empty.bin");
  Write(dir, "odd.fd", std::string(0x1001, '\xFF'));
  // The sample with its boot FV cut off half way.
  std::vector<uint8_t> sample =
      fvimage::buildFile(std::filesystem::path(FVSHADOW_BINARY_DIR) / "tools/fvimage/sample.json")
          .bytes;
  sample.resize(0x1C0000);
  fvimage::writeBinary(dir / "truncated.fd", sample);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.arguments) + (c.file ? std::string(" with ") + c.file : ""));
    if (c.file != nullptr) {
      Write(dir, "s.json", c.file);
    }
    if (std::string(c.arguments).starts_with("record empty")) {
      std::filesystem::resize_file(dir / "empty.fd", 0);
    }
    Result r = Sim(dir, c.arguments);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.starts_with("fvshadow-sim: ")) << r.err;
    EXPECT_EQ(r.err.find("json.exception"), std::string::npos) << "no raw parser message";
    EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos);
  }
}

// A dump says what each file is and which boot made it; record decodes the
// whole saved page and judges it with the module's checks of the page.
TEST(Cli, DumpsAndRecordsSayWhatTheyHold) {
  TempDir dir;
  Write(dir, "s.json", R"({"boots": [{}, {"mode": "S3"},
                                     {"fail": [{"service": "AllocatePages", "call": 2}]}]})");
  Result run = Sim(dir, "run s.json --dump dump");
  ASSERT_EQ(run.status, 1) << run.err; // the third boot fails
  auto index = [&](unsigned boot) {
    std::ifstream in(dir / "dump" / ("boot" + std::to_string(boot) + "-index.json"));
    return json::parse(in);
  };
  const json first = index(1), resumed = index(2), failed = index(3);
  ASSERT_EQ(first.size(), 4u) << first;
  EXPECT_EQ(first[0]["madeBy"], 1);
  EXPECT_NE(first[0]["what"].get<std::string>().find("copied file by file"), std::string::npos);
  EXPECT_NE(first[1]["what"].get<std::string>().find("copied whole; made by boot 1"),
            std::string::npos);
  EXPECT_NE(first[3]["what"].get<std::string>().find("the saved page"), std::string::npos);
  for (const json &entry : failed) {
    EXPECT_FALSE(entry.contains("FvBase")) << "a failed boot has no copies of its own: " << entry;
  }
  ASSERT_FALSE(resumed.empty());
  EXPECT_EQ(resumed[0]["madeBy"], 1);
  EXPECT_EQ(resumed[0]["boot"], 2);

  const std::string page = first[3]["address"];
  Result record = Sim(dir, "record dump/boot1-saved-page.bin --json --at " + page);
  ASSERT_EQ(record.status, 0) << record.err << record.out;
  const json decoded = json::parse(record.out);
  EXPECT_EQ(decoded["schemaVersion"], 3);
  EXPECT_EQ(decoded["tool"]["name"], "fvshadow-sim");
  EXPECT_EQ(decoded["book"]["FvCount"], 3);
  EXPECT_EQ(decoded["book"]["Fv"][0]["FvBase"], decoded["record"]["Fv"][0]["FvBase"]);
  EXPECT_EQ(decoded["book"]["Fv"][2]["Digest"].get<std::string>().size(), 64u);
  EXPECT_FALSE(decoded["book"]["Fv"][2]["Reduced"].empty()) << "the boot FV's dispatched PEIMs";
  EXPECT_EQ(decoded["savedPageCheck"]["usable"], true);

  // A book entry's FvBase changed: refused by the module's book check, in the
  // words a run's savedPageCheck uses.
  std::vector<uint8_t> bytes = fvimage::readBinary(dir / "dump/boot1-saved-page.bin");
  bytes[0x188 + 0x28 + 0x148 + 1] ^= 1;
  fvimage::writeBinary(dir / "tampered.bin", bytes);
  Result refused = Sim(dir, "record tampered.bin --json --at " + page);
  EXPECT_EQ(refused.status, 1);
  const json check = json::parse(refused.out)["savedPageCheck"];
  EXPECT_EQ(check["usable"], false);
  EXPECT_EQ(check["check"], "book");
  EXPECT_EQ(check["fv"], 1);
}

// A run prints each boot as it is judged: the document is the one a run that
// keeps every boot (for --svg) prints, and on a terminal a long run shows
// which boot it is at.
TEST(Cli, LongRunsStreamTheirReportAndShowProgress) {
  TempDir dir;
  json boots = json::array();
  for (int i = 0; i < 21; i++) {
    boots.push_back(i % 3 == 2 ? json{{"mode", "S3"}} : json::object());
  }
  Write(dir, "s.json", json{{"boots", boots}}.dump());
  for (const char *format : {"", "--json"}) {
    SCOPED_TRACE(format);
    Result streamed = Sim(dir, std::string("run s.json ") + format);
    Result kept = Sim(dir, std::string("run s.json --svg map.svg ") + format);
    EXPECT_EQ(streamed.status, 0) << streamed.err;
    EXPECT_EQ(streamed.out, kept.out);
    EXPECT_EQ(streamed.err, "") << "no progress line without a terminal";
  }
  // script(1) gives the run a terminal.
  const std::string command = "cd '" + dir.path().string() + "' && script -qec \"'" +
                              kSim.string() + "' run s.json >/dev/null\" /dev/null";
  ASSERT_EQ(testsupport::RunShell(command, dir / "terminal"), 0);
  const std::string terminal = testsupport::ReadText(dir / "terminal");
  EXPECT_NE(terminal.find("fvshadow-sim: boot 2 of 21 ..."), std::string::npos) << terminal;
  EXPECT_NE(terminal.find("fvshadow-sim: boot 21 of 21 ..."), std::string::npos) << terminal;
}

// fvimage and fvshadow-te answer as fvshadow-sim does: the same exit codes,
// the tool's name first, the option or file named.
TEST(Cli, OtherToolsShareTheExitCodesAndMessages) {
  struct Case {
    const char *tool;
    const char *arguments;
    int status;
    const char *message; // in stderr, after "TOOL: "
  };
  const std::string ffs =
      (std::filesystem::path(FVSHADOW_BINARY_DIR) / "module-artifact/firmware/fvshadow.ffs")
          .string();
  const Case cases[] = {
      {"te", "bogus", 2, "unknown command 'bogus'; commands: convert, peim, rebase-peim"},
      {"te", "convrt x -o y", 2, "unknown command 'convrt' (did you mean 'convert'?)"},
      {"te", "rebase-peim FFS --file-adress 0x10 -o out.ffs", 2,
       "unknown option '--file-adress' of 'rebase-peim' (did you mean '--file-address'?)"},
      {"te", "rebase-peim FFS --file-address 0x1FFF87880 -o out.ffs", 2,
       "--file-address: 0x1FFF87880 does not fit 32 bits"},
      {"te", "rebase-peim FFS --file-address 0xFFF87884 -o out.ffs", 2,
       "--file-address: 0xFFF87884 is not a multiple of 8"},
      {"te", "rebase-peim FFS --file-address x -o out.ffs", 2,
       "--file-address: 'x' is not a number"},
      {"te", "rebase-peim FFS -o out.ffs", 2, "--file-address is required"},
      {"te", "info FFS", 3, "no VZ signature: this is an FFS file; 'info' reads the TE image"},
      {"te", "info text.txt", 3, "text.txt: no VZ signature"},
      {"te", "info missing.te", 3, "missing.te"},
      {"fvimage", "bogus", 2, "unknown command 'bogus'; commands: build, list"},
      {"fvimage", "list text.txt --jsno", 2,
       "unknown option '--jsno' of 'list' (did you mean '--json'?)"},
      {"fvimage", "list text.txt", 3, "text.txt: not firmware: no firmware volume"},
      {"fvimage", "list FFS --base 0x100000000", 2, "--base: '0x100000000' is not a 32-bit"},
      {"fvimage", "build missing.json -o x.fd", 3, "missing.json"},
  };
  TempDir dir;
  Write(dir, "text.txt", std::string(0x1000, 'x'));
  for (const Case &c : cases) {
    std::string arguments = c.arguments;
    if (const size_t at = arguments.find("FFS"); at != std::string::npos) {
      arguments.replace(at, 3, "'" + ffs + "'");
    }
    SCOPED_TRACE(std::string(c.tool) + " " + arguments);
    const std::string program = c.tool == std::string("te") ? "fvshadow-te" : "fvimage";
    const std::filesystem::path path = std::filesystem::path(FVSHADOW_BINARY_DIR) / "tools" /
                                       (c.tool == std::string("te") ? "te" : "fvimage") / program;
    const int status =
        testsupport::RunShell("(cd '" + dir.path().string() + "' && '" + path.string() + "' " +
                                  arguments + " 2>'" + (dir / "stderr").string() + "')",
                              dir / "stdout");
    const std::string err = testsupport::ReadText(dir / "stderr");
    EXPECT_EQ(status, c.status) << err;
    EXPECT_TRUE(err.starts_with(program + ": ")) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
}

// The CI gate: a boot that is not sound, or that misses what the scenario
// expects of it, fails the run and says which boot, key, want and got.
TEST(Cli, RunFailsOnUnsoundBootsAndUnmetExpectations) {
  struct Case {
    const char *what;
    const char *scenario;
    int status;
    const char *message; // in stdout; "" for none
  };
  // The second and third rows inject the same failure: alone it gives 1, but with "course":
  // "failed" expected it gives 0, so an expected failure passes the gate. Reports count boots from
  // 1, so the second boot is "boot 2" here but boots[1] in a JSON path. The second row is used
  // again by index after the loop, so its position matters.
  const Case cases[] = {
      {"a sound boot", R"({"boots": [{"expect": {"course": "fresh", "sound": true}}]})", 0, ""},
      {"a failed boot", R"({"boots": [{"fail": [{"service": "AllocatePages", "call": 2}]}]})", 1,
       "UNSOUND   the boot failed: MemoryDiscoveredNotify returned EFI_UNSUPPORTED"},
      {"a failed boot the scenario expects",
       R"({"boots": [{"fail": [{"service": "AllocatePages", "call": 2}],
                      "expect": {"course": "failed"}}]})",
       0, ""},
      {"an unmet course", R"({"boots": [{}, {"mode": "S3", "expect": {"course": "reuse"}}]})", 1,
       "UNMET     boot 2 expect.course: expected \"reuse\", got \"s3\""},
      {"an unmet status",
       R"({"boots": [{"expect": {"statuses": {"EndOfPeiFv2Notify": "EFI_UNSUPPORTED"}}}]})", 1,
       "UNMET     boot 1 expect.statuses.EndOfPeiFv2Notify: expected \"EFI_UNSUPPORTED\", got "
       "\"EFI_SUCCESS\""},
      {"a status that did not run",
       R"({"boots": [{"mode": "RECOVERY", "expect": {"course": "nothing",
                      "statuses": {"MemoryDiscoveredNotify": "not run"}}}]})",
       0, ""},
      {"unmet POST codes", R"({"boots": [{"expect": {"port80": ["0x3"]}}]})", 1,
       "expect.port80: expected [3], got []"},
  };
  TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Write(dir, "s.json", c.scenario);
    Result r = Sim(dir, "run s.json");
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // The verdict lines belong to the report on stdout; stderr is only printed to help when a
    // check fails.
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
  }
  // The JSON report carries the verdict too, and nothing but JSON is printed.
  Write(dir, "s.json", cases[1].scenario);
  // The loop left its last scenario in s.json, so the failing one was just written back. --json
  // changes the form of the report, not the exit status.
  Result r = Sim(dir, "run s.json --json");
  EXPECT_EQ(r.status, 1);
  // parse throws on any text before or after the JSON value, which is what proves that nothing
  // else was printed.
  json report = json::parse(r.out);
  EXPECT_EQ(report["sound"], false);
  EXPECT_EQ(report["boots"][0]["sound"], false);
  // On a non-const json, operator[] yields null for an absent key, so a report that lacks a field
  // fails the comparison instead of throwing.
  EXPECT_EQ(report["boots"][0]["injected"][0]["service"], "AllocatePages")
      << "the injected failure is echoed in its boot";
}

TEST(Cli, VersionsAndDocumentedExitCodes) {
  TempDir dir;
  for (const char *tool :
       {"tools/fvshadow-sim/fvshadow-sim", "tools/fvimage/fvimage", "tools/te/fvshadow-te"}) {
    std::filesystem::path path = std::filesystem::path(FVSHADOW_BINARY_DIR) / tool;
    // Sim runs only the simulator, so the tools are started directly here. A tool that fails ends
    // the test, as its output would have no version to look at.
    ASSERT_EQ(testsupport::RunShell("'" + path.string() + "' --version", dir / "out"), 0) << tool;
    std::string text = testsupport::ReadText(dir / "out");
    EXPECT_NE(text.find(path.filename().string() + " "), std::string::npos) << text;
    EXPECT_NE(text.find("(commit "), std::string::npos) << text;
  }
  Result help = Sim(dir, "--help");
  EXPECT_EQ(help.status, 0);
  // The help text must list the codes the tests above rely on. Each piece is searched for by
  // itself, so their order is not checked.
  for (const char *line : {"Exit status:", "  0  every boot is sound", "  1  a boot is not sound",
                           "  2  usage error", "  3  a scenario, image"}) {
    EXPECT_NE(help.out.find(line), std::string::npos) << line;
  }
}

TEST(Cli, PlanGivesRealAddressesAndTheScannersProblems) {
  TempDir dir;
  // The sample's flash ends at 4 GiB: its real base is 2 MiB below.
  Result sample = Sim(dir, "plan sample --json");
  // Stops here on failure, since parsing the output of a failed run would throw and hide the
  // message in stderr.
  ASSERT_EQ(sample.status, 0) << sample.err;
  json plan = json::parse(sample.out);
  // 0x100000000 - 0x200000 = 0xFFE00000. Addresses in the report are hex strings, not JSON
  // numbers, and the FV listed below at 0xFFE80000 lies at offset 0x80000 of the image.
  EXPECT_EQ(plan["base"], "0xFFE00000");
  EXPECT_EQ(plan["schemaVersion"], 1);
  EXPECT_EQ(plan["lists"]["fileByFileFvs"], json::array({"0xFFE80000"}));
  // --svg writes the picture beside the report.
  Result drawn = Sim(dir, "plan sample --svg map.svg");
  EXPECT_EQ(drawn.status, 0) << drawn.err;
  // The relative name lands in the temporary directory because Sim changes into it first.
  EXPECT_NE(testsupport::ReadText(dir / "map.svg").find("<svg"), std::string::npos);
  // The real base is accepted and gives the same plan.
  Result atBase = Sim(dir, "plan sample --json --base 0xFFE00000");
  ASSERT_EQ(atBase.status, 0) << atBase.err;
  EXPECT_EQ(json::parse(atBase.out)["fvs"], plan["fvs"]);

  // The sample with its DXE FV's length running past the image end: the
  // plan goes on with the other FVs and shows what the scanner met.
  fvimage::Image image =
      fvimage::buildFile(std::filesystem::path(FVSHADOW_BINARY_DIR) / "tools/fvimage/sample.json");
  const uint64_t length = 0x10000000;
  // FvLength is the 64-bit little-endian field at 0x20 of an FV header. 256 MiB cannot fit the 2
  // MiB sample, so the scanner cannot step over this FV by its length.
  std::memcpy(image.bytes.data() + image.volume("dxe")->offset + 0x20, &length, 8);
  fvimage::writeBinary(dir / "long.fd", image.bytes);
  Result r = Sim(dir, "plan long.fd");
  // A damaged FV is reported in the plan and does not fail the run while others are usable; the
  // next image, with none left, gives 3.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("problem FV at 0xFFF00000: FvLength 0x10000000 runs past the image end"),
            std::string::npos)
      << r.out;

  // An image whose only FV header is unusable: the error names what is wrong.
  std::vector<uint8_t> bytes(0x2000, 0xFF);
  // The signature belongs at 0x28 of a header and the length at 0x20, so these two writes make a
  // header at offset 0 that claims 256 MiB in an image of 0x2000 bytes. The rest stays 0xFF, like
  // erased flash.
  std::memcpy(bytes.data() + 0x28, "_FVH", 4);
  std::memcpy(bytes.data() + 0x20, &length, 8);
  fvimage::writeBinary(dir / "short.fd", bytes);
  r = Sim(dir, "plan short.fd");
  EXPECT_EQ(r.status, 3);
  // This differs from the message for an image without any header: a header was found and
  // rejected, and the reason follows.
  EXPECT_NE(r.err.find("no usable firmware volume"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("implausible header: FvLength 0x10000000"), std::string::npos) << r.err;
}

} // namespace
