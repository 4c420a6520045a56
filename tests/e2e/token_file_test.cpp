// A UAT token handed over as a file (--token-file, LODESTOW_TOKEN_FILE), as
// systemd's LoadCredential=, secret volumes and CI secret files do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "e2e/e2e_util.h"
#include "support/sandbox.h"

namespace lodestow::testing {
namespace {

const std::string token = sandbox_token;
const std::string wrong_token = "wrong-token-0123456789";

std::size_t requests_to(const Sandbox& sandbox, const std::string& path) {
  std::size_t n = 0;
  for (const auto& line : lines_of(read_file(sandbox.output_path()))) n += line.find(" " + path + " ") != std::string::npos;
  return n;
}

std::string private_file(const TempDir& dir, const std::string& name, const std::string& content) {
  const std::string path = dir.file(name);
  write_file(path, content);
  ::chmod(path.c_str(), 0600);
  return path;
}

ProcessResult upload(const Sandbox& sandbox, const std::string& csv, std::vector<std::string> extra,
                     const std::vector<std::string>& environment = {}) {
  std::vector<std::string> args = {"--csv", csv, "--server", sandbox.url(), "--verbose"};
  args.insert(args.end(), extra.begin(), extra.end());
  ProcessRequest request = lodestow_request(args, {}, false);
  request.environment.insert(request.environment.end(), environment.begin(), environment.end());
  return run_process(request);
}

TEST(TokenFile, TheFirstLineWithoutItsLineEndIsTheToken) {
  for (const std::string& content : {token, token + "\n", token + "\r\n", token + "\nsecond line\tignored\n"}) {
    TempDir dir;
    Sandbox sandbox(dir.path());
    const std::string csv = dir.file("data.csv");
    write_file(csv, make_csv(3));
    const std::string file = private_file(dir, "token", content);
    ProcessResult r = upload(sandbox, csv, {"--token-file", file});
    EXPECT_EQ(r.status, 0) << content << r.err;
    EXPECT_EQ(r.err.find("Warning"), std::string::npos) << content << r.err;
    EXPECT_NE(r.out.find(" Logging in with token sandbox-ua...\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(token.substr(0, 11)), std::string::npos) << r.out;
    EXPECT_EQ(sandbox.received_keys().size(), 3u) << content;
  }
}

// Which token a run takes: the command line before the environment, and
// LODESTOW_TOKEN before LODESTOW_TOKEN_FILE; e-mail and password on the
// command line before any token in the environment.
// A secret store hands the token over through a pipe (`<(pass show ...)`)
// or a FIFO whose writer comes later and writes in pieces; an editor may
// begin the file with a UTF-8 byte-order mark.
TEST(TokenFile, APipeOrFifoIsReadOnceAndAByteOrderMarkIsDropped) {
  const std::string byte_order_mark = "\xEF\xBB\xBF";
  struct Case {
    std::string name;
    std::function<std::vector<std::string>(const TempDir&, std::vector<std::string>)> command;  // from lodestow's
  };
  const std::vector<Case> cases = {
      {"a file that begins with a byte-order mark",
       [&](const TempDir& dir, std::vector<std::string> args) {
         args.insert(args.end(), {"--token-file", private_file(dir, "token", byte_order_mark + token + "\n")});
         return args;
       }},
      {"a pipe, as bash's process substitution gives it",
       [&](const TempDir& dir, std::vector<std::string> args) {
         const std::string file = private_file(dir, "token", byte_order_mark + token + "\nsecond line\n");
         std::vector<std::string> all = {"/bin/bash", "-c", "exec \"$@\" --token-file <(cat \"$0\")", file};
         all.insert(all.end(), args.begin(), args.end());
         return all;
       }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Sandbox sandbox(dir.path());
    const std::string csv = dir.file("data.csv");
    write_file(csv, make_csv(3));
    ProcessRequest request = lodestow_request({"--csv", csv, "--server", sandbox.url(), "--verbose"}, {}, false);
    request.args = c.command(dir, request.args);
    ProcessResult r = run_process(request);
    EXPECT_EQ(r.status, 0) << c.name << r.err;
    EXPECT_NE(r.out.find(" Logging in with token sandbox-ua...\n"), std::string::npos) << c.name << r.out;
    EXPECT_EQ(sandbox.received_keys().size(), 3u) << c.name;
  }

  // A FIFO: the run waits for its writer, who writes the line in two pieces.
  TempDir dir;
  Sandbox sandbox(dir.path());
  const std::string csv = dir.file("data.csv");
  write_file(csv, make_csv(3));
  const std::string fifo = dir.file("token");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const std::string first = byte_order_mark + token.substr(0, 5);
    const std::string rest = token.substr(5) + "\nnever read\n";
    EXPECT_EQ(::write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    [[maybe_unused]] const ssize_t written = ::write(fd, rest.data(), rest.size());  // the reader may be gone
    ::close(fd);
  });
  ProcessResult r = upload(sandbox, csv, {"--token-file", fifo});
  writer.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sandbox.received_keys().size(), 3u);
}

TEST(TokenFile, TheCommandLineWinsAndThenLodestowToken) {
  struct Case {
    std::string name;
    std::vector<std::string> args;  // "GOOD" and "BAD" stand for files holding the right and a wrong token
    std::vector<std::string> environment;
    bool logs_in_with_credentials;
  };
  const std::vector<Case> cases = {
      {"variable alone", {}, {"LODESTOW_TOKEN_FILE=GOOD"}, false},
      {"option over LODESTOW_TOKEN", {"--token-file", "GOOD"}, {"LODESTOW_TOKEN=" + wrong_token}, false},
      {"option over the variable", {"--token-file", "GOOD"}, {"LODESTOW_TOKEN_FILE=BAD"}, false},
      {"LODESTOW_TOKEN over the variable", {}, {"LODESTOW_TOKEN=" + token, "LODESTOW_TOKEN_FILE=BAD"}, false},
      {"login on the command line", {"--user", sandbox_email, "--password", sandbox_password},
       {"LODESTOW_TOKEN_FILE=BAD"}, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Sandbox sandbox(dir.path());
    const std::string csv = dir.file("data.csv");
    write_file(csv, make_csv(3));
    const std::string good = private_file(dir, "good", token + "\n");
    const std::string bad = private_file(dir, "bad", wrong_token + "\n");
    auto with_files = [&](std::vector<std::string> values) {
      for (std::string& value : values) {
        for (const auto& [name, path] : {std::pair{std::string("GOOD"), good}, std::pair{std::string("BAD"), bad}}) {
          if (value.ends_with(name)) value = value.substr(0, value.size() - name.size()) + path;
        }
      }
      return values;
    };
    ProcessResult r = upload(sandbox, csv, with_files(c.args), with_files(c.environment));
    EXPECT_EQ(r.status, 0) << c.name << r.err;
    EXPECT_EQ(requests_to(sandbox, "/api/v2/auth/login/"), c.logs_in_with_credentials ? 1u : 0u) << c.name;
    EXPECT_EQ(sandbox.received_keys().size(), 3u) << c.name;
  }
}

TEST(TokenFile, AFileOthersCanReadGivesOneWarningAndTheRunGoesOn) {
  TempDir dir;
  Sandbox sandbox(dir.path());
  const std::string csv = dir.file("data.csv");
  write_file(csv, make_csv(3));
  const std::string file = private_file(dir, "token", token + "\n");
  ::chmod(file.c_str(), 0644);
  ProcessResult r = upload(sandbox, csv, {"--token-file", file});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ(lines_of(r.err).front(), "Warning: the token file " + file +
                                         " has group or world access (mode 0644); permissions should be u=rw (0600) "
                                         "or less.");
  EXPECT_EQ(count_of(r.err, "Warning"), 1u) << r.err;
  EXPECT_EQ(sandbox.received_keys().size(), 3u);
}

TEST(TokenFile, WhatCannotBeATokenIsAUsageError) {
  struct Case {
    std::string name;
    std::string content;  // of the file; "" with missing: no file at all
    bool missing;
    std::string message;  // with FILE for the file's path
  };
  const std::vector<Case> cases = {
      {"tab", "sandbox\tuat\n", false,
       "Usage error: the token in --token-file FILE holds a control character (0x09); remove it."},
      {"second CR", token + "\r\r\n", false,
       "Usage error: the token in --token-file FILE ends with a carriage return (CR); remove it (a file saved with "
       "Windows line ends adds one)."},
      {"empty first line", "\n" + token + "\n", false,
       "Usage error: --token-file FILE holds no token: its first line is empty."},
      {"empty file", "", false, "Usage error: --token-file FILE holds no token: its first line is empty."},
      {"no file", "", true, "Usage error: cannot read --token-file FILE: No such file or directory"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Sandbox sandbox(dir.path());
    const std::string csv = dir.file("data.csv");
    write_file(csv, make_csv(3));
    const std::string file = c.missing ? dir.file("absent") : private_file(dir, "token", c.content);
    ProcessResult r = upload(sandbox, csv, {"--token-file", file});
    std::string expected = c.message;
    expected.replace(expected.find("FILE"), 4, file);
    EXPECT_EQ(r.status, 2) << c.name;
    EXPECT_EQ(r.err, expected + "\n") << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(requests_to(sandbox, "/api/v2/auth/login/") + requests_to(sandbox, "/api/v2/scm/upload/"), 0u) << c.name;
  }
}

TEST(TokenFile, NotTogetherWithToken) {
  TempDir dir;
  const std::string file = private_file(dir, "token", token + "\n");
  ProcessResult r =
      run_lodestow({"--csv", dir.file("data.csv"), "--token", token, "--token-file", file, "--json"}, {}, false);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Usage error: --token and --token-file exclude each other: give one (see lodestow --help)\n");
  EXPECT_EQ(nlohmann::json::parse(r.out)["status"], "usage");
  EXPECT_NE(run_lodestow({"--help"}).out.find("--token-file"), std::string::npos);
}

// A token pasted where its file's path belongs is named as a token is: by
// its first 10 characters.
TEST(TokenFile, ATokenInPlaceOfThePathIsNotShown) {
  TempDir dir;
  write_file(dir.file("data.csv"), make_csv(3));
  const std::string pasted = "uat-7Hq2ZpX9sL4mN8vB3cR6tY1wK5dF0gJ";
  for (const std::string option : {"--token-file", "--token-file="}) {
    std::vector<std::string> args = {"--csv", dir.file("data.csv")};
    if (option.ends_with('=')) {
      args.push_back(option + pasted);
    } else {
      args.insert(args.end(), {option, pasted});
    }
    const ProcessResult r = run_lodestow(args, {}, false);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "Usage error: cannot read --token-file uat-7Hq2Zp...: No such file or directory\n");
  }
}

}  // namespace
}  // namespace lodestow::testing
