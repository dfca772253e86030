// Helpers of bench/run that need nothing of the real platform:
//   ha_bench_tool write-json N FILE     the 1000-node report document, as
//                                       dumps writes it, to FILE
//   ha_bench_tool scrape URL REPEAT     REPEAT scrapes of URL on one kept-alive
//                                       connection; prints the times as JSON
//   ha_bench_tool peak-rss -- ARGV...   runs ARGV and prints its peak resident
//                                       memory (ru_maxrss, kB) and exit status.
//                                       The child is forked from this small
//                                       process, so the peak is the program's
//                                       own, not that of a large parent's copy.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/synthetic.h"
#include "utilities/ha/contracts/document.h"

namespace {

using utilities::ha::Document;

constexpr std::int64_t kNow = 1766000000;

int write_json(int nodes, const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << utilities::ha::dumps(bench::cluster_health(nodes, kNow));
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
  return 0;
}

std::size_t count_bytes(char*, std::size_t size, std::size_t n, void* total) {
  *static_cast<std::size_t*>(total) += size * n;
  return size * n;
}

int scrape(const std::string& url, int repeat) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) throw std::runtime_error("curl_easy_init failed");
  std::size_t bytes = 0;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, count_bytes);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &bytes);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  Document times = Document::array();
  // The first scrape opens the connection and warms the exporter's caches;
  // it is reported apart.
  Document first = nullptr;
  for (int i = 0; i <= repeat; ++i) {
    bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    const CURLcode rc = curl_easy_perform(curl);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status != 200) {
      curl_easy_cleanup(curl);
      throw std::runtime_error("scrape of " + url + " failed: " + curl_easy_strerror(rc) +
                               ", HTTP status " + std::to_string(status));
    }
    if (i == 0) {
      first = ms;
    } else {
      times.push_back(ms);
    }
  }
  curl_easy_cleanup(curl);
  Document result = {{"url", url}, {"first_ms", first}, {"times_ms", times}, {"bytes", bytes}};
  std::cout << utilities::ha::dumps(result) << "\n";
  return 0;
}

int peak_rss(const std::vector<std::string>& command) {
  if (command.empty()) throw std::runtime_error("peak-rss needs a command");
  std::vector<char*> argv;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0) ::dup2(null_fd, STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) throw std::runtime_error("wait4 failed");
  const int exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::cout << utilities::ha::dumps(
                   Document{{"max_rss_kb", usage.ru_maxrss}, {"exit_status", exit_status}})
            << "\n";
  return exit_status == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"benchmark helpers"};
  app.require_subcommand(1);
  int nodes = 1000;
  std::string path, url;
  int repeat = 20;
  auto* wj = app.add_subcommand("write-json", "write the report document of N nodes");
  wj->add_option("nodes", nodes)->required();
  wj->add_option("file", path)->required();
  auto* sc = app.add_subcommand("scrape", "time HTTP scrapes of one URL");
  sc->add_option("url", url)->required();
  sc->add_option("repeat", repeat)->required();
  std::vector<std::string> command;
  auto* pr = app.add_subcommand("peak-rss", "peak resident memory of a command");
  pr->add_option("command", command)->required();
  CLI11_PARSE(app, argc, argv);
  try {
    if (*wj) return write_json(nodes, path);
    if (*pr) return peak_rss(command);
    return scrape(url, repeat);
  } catch (const std::exception& e) {
    std::cerr << "ha_bench_tool: " << e.what() << "\n";
    return 1;
  }
}
