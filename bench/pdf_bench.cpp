// The PDF paths as whole processes, one operation a run, to be timed from outside against
// the plain tools on the same file:
//   zerav_pdf_bench make FILE [TTF]    writes the 100-page document (bench/pdf_bench_document.h)
//                                      and checks that every original of the pairs is in its text
//   zerav_pdf_bench extract FILE       prints the text; against `pdftotext FILE -`
//   zerav_pdf_bench copy FILE OUT      writes the copy redacted with the 50 pairs; against
//                                      `qpdf FILE OUT`
//   zerav_pdf_bench rebuild FILE OUT   the same, checked by reading it again as the daemon does
//   zerav_pdf_bench compare FILE RUNS  in one process: the redacted copy and qpdf reading and
//                                      writing the file unchanged, in turn; CPU medians of
//                                      each and of their ratio, and their page faults
//   zerav_pdf_bench compare-extract FILE RUNS
//                                      in one process, the module loaded as in a daemon that
//                                      has read a PDF before: the extraction (with the
//                                      page-text program it runs) and `pdftotext FILE -` run
//                                      as a program, in turn; CPU medians as above
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bench/pdf_bench_document.h"
#include "bench/pdf_plain_copy.h"
#include "doc/extract.h"
#include "doc/rebuild.h"
#include "doc/verify.h"

namespace zerav::bench {
namespace {

constexpr std::size_t kPages = 100;
constexpr std::string_view kDefaultFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// A file the bench reads, mapped rather than read: a daemon has the upload's bytes in
// memory already, and reading them into fresh pages would cost the whole process a
// millisecond or two (on a virtual machine, a page first touched costs some 10 us).
class MappedFile {
 public:
  explicit MappedFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      void* at = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (at != MAP_FAILED) bytes_ = std::string_view(static_cast<const char*>(at), static_cast<std::size_t>(st.st_size));
    }
    ::close(fd);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() {
    if (!bytes_.empty()) ::munmap(const_cast<char*>(bytes_.data()), bytes_.size());
  }
  bool ok() const { return !bytes_.empty(); }
  std::string_view bytes() const { return bytes_; }

 private:
  std::string_view bytes_;
};

bool write_all(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

int fail(std::string_view why) {
  fmt::print(stderr, "zerav_pdf_bench: {}\n", why);
  return 1;
}

int make(const std::string& path, const std::string& font_path) {
  const MappedFile font(font_path);
  if (!font.ok()) return fail("cannot read " + font_path);
  const auto pdf = make_text_pdf(kPages, font.bytes());
  if (!pdf) return fail(font_path + ": " + pdf.error());
  if (!write_all(path, *pdf)) return fail("cannot write " + path);

  const auto text = extract_text(*pdf, DocumentFormat::Pdf);
  if (!text) return fail(text.error().display());
  std::size_t fewest = kPages, most = 0;
  for (const auto& [original, replacement] : bench_pairs()) {
    const auto pages = std::ranges::count_if(text->units, [&](const TextUnit& unit) {
      return unit.id.starts_with("page_") && unit.text.find(original) != std::string::npos;
    });
    if (pages == 0) return fail("an original of the pairs is not in the extracted text: " + original);
    fewest = std::min<std::size_t>(fewest, pages);
    most = std::max<std::size_t>(most, pages);
  }
  fmt::print("{}: {} bytes, {} pages; each of the {} originals on {} to {} pages\n", path, pdf->size(), kPages,
             bench_pairs().size(), fewest, most);
  return 0;
}

int extract(const std::string& path) {
  const MappedFile file(path);
  if (!file.ok()) return fail("cannot read " + path);
  const auto text = extract_text(file.bytes(), DocumentFormat::Pdf);
  if (!text) return fail(text.error().display());
  // The full text, unit by unit, as pdftotext writes its own as it goes.
  for (const TextUnit& unit : text->units) {
    if (&unit != &text->units.front()) std::fputc('\n', stdout);
    std::fwrite(unit.text.data(), 1, unit.text.size(), stdout);
  }
  return 0;
}

int rebuild(const std::string& path, const std::string& out_path, bool check) {
  const MappedFile file(path);
  if (!file.ok()) return fail("cannot read " + path);
  const ReplacementMap map = bench_pairs();
  const auto out = rebuild_file(file.bytes(), DocumentFormat::Pdf, map);
  if (!out) return fail(out.error().display());
  if (auto checked = check ? verify_redacted(*out, DocumentFormat::Pdf, map) : std::expected<void, DocError>();
      !checked) {
    return fail(checked.error().display());
  }
  if (!write_all(out_path, *out)) return fail("cannot write " + out_path);
  return 0;
}

// The calling thread's CPU time in milliseconds, which a loaded machine disturbs far less
// than wall time.
double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Page faults of the calling thread so far: memory touched for the first time, which a
// machine whose faults are dear (a virtual one) charges more than the work itself.
double faults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_minflt);
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

using PlainCopy = std::size_t (*)(const char*, std::size_t);

// qpdf's own copy, from the module beside this program; null when it does not load.
PlainCopy load_plain_copy() {
  std::error_code ec;
  const auto path = std::filesystem::canonical("/proc/self/exe", ec).parent_path() / "zerav-pdf-plain-copy.so";
  void* handle = ec ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  return handle != nullptr ? reinterpret_cast<PlainCopy>(dlsym(handle, kZeravPdfPlainCopySymbol)) : nullptr;
}

// In one process, the module loaded before timing: the redacted copy against the PDF
// library reading and writing the same file unchanged, in turn, run after run, so that a
// machine whose speed drifts slows both alike. Prints the CPU medians of each and of
// their ratio, pair by pair.
int compare(const std::string& path, int runs) {
  const MappedFile file(path);
  if (!file.ok()) return fail("cannot read " + path);
  const std::string_view bytes = file.bytes();
  const ReplacementMap map = bench_pairs();
  if (!extract_text(bytes, DocumentFormat::Pdf)) return fail("the file does not read");
  const PlainCopy pdf_plain_copy = load_plain_copy();
  if (pdf_plain_copy == nullptr) return fail("zerav-pdf-plain-copy.so does not load");
  std::vector<double> copy, plain, ratio, copy_faults, plain_faults;
  for (int i = 0; i < runs; ++i) {
    double start = cpu_ms();
    double faulted = faults();
    if (!rebuild_file(bytes, DocumentFormat::Pdf, map)) return fail("the redacted copy failed");
    copy.push_back(cpu_ms() - start);
    copy_faults.push_back(faults() - faulted);
    start = cpu_ms();
    faulted = faults();
    if (pdf_plain_copy(bytes.data(), bytes.size()) == 0) return fail("the library's copy failed");
    plain.push_back(cpu_ms() - start);
    plain_faults.push_back(faults() - faulted);
    ratio.push_back(copy.back() / plain.back());
  }
  fmt::print("redacted copy: CPU median {:.2f} ms of {} runs, {:.0f} page faults\n", median(copy), runs,
             median(copy_faults));
  fmt::print("library read and write: CPU median {:.2f} ms, {:.0f} page faults\n", median(plain), median(plain_faults));
  fmt::print("copy / library, pair by pair: median {:.2f} (min {:.2f}, max {:.2f})\n", median(ratio),
             *std::ranges::min_element(ratio), *std::ranges::max_element(ratio));
  return 0;
}

// CPU milliseconds of the children reaped so far.
double children_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// `pdftotext FILE -`, its text thrown away; false when it does not run or fails.
bool run_pdftotext(const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = "pdftotext", file = path, to = "-";
  char* argv[] = {program.data(), file.data(), to.data(), nullptr};
  pid_t pid = -1;
  const bool started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return started && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The extraction as a daemon runs it once the module is loaded, against the page-text tool
// as a program: each side's CPU time, this thread's and its children's.
int compare_extract(const std::string& path, int runs) {
  const MappedFile file(path);
  if (!file.ok()) return fail("cannot read " + path);
  const std::string_view bytes = file.bytes();
  if (!extract_text(bytes, DocumentFormat::Pdf)) return fail("the file does not read");
  std::vector<double> ours, tool, ratio;
  for (int i = 0; i < runs; ++i) {
    double start = cpu_ms() + children_cpu_ms();
    const auto text = extract_text(bytes, DocumentFormat::Pdf);
    if (!text || text->full_text().empty()) return fail("the extraction failed");
    ours.push_back(cpu_ms() + children_cpu_ms() - start);
    start = children_cpu_ms();
    if (!run_pdftotext(path)) return fail("pdftotext failed");
    tool.push_back(children_cpu_ms() - start);
    ratio.push_back(ours.back() / tool.back());
  }
  fmt::print("extraction, module loaded: CPU median {:.2f} ms of {} runs\n", median(ours), runs);
  fmt::print("pdftotext FILE -: CPU median {:.2f} ms\n", median(tool));
  fmt::print("extraction / pdftotext, pair by pair: median {:.2f} (min {:.2f}, max {:.2f})\n", median(ratio),
             *std::ranges::min_element(ratio), *std::ranges::max_element(ratio));
  return 0;
}

int usage() {
  fmt::print(stderr,
             "usage: zerav_pdf_bench make FILE [TTF] | extract FILE | rebuild FILE OUT | copy FILE OUT | compare FILE RUNS"
             " | compare-extract FILE RUNS\n");
  return 2;
}

}  // namespace
}  // namespace zerav::bench

int main(int argc, char** argv) {
  using namespace zerav::bench;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "make") return make(args[1], std::string(kDefaultFont));
  if (args.size() == 3 && args[0] == "make") return make(args[1], args[2]);
  if (args.size() == 2 && args[0] == "extract") return extract(args[1]);
  if (args.size() == 3 && args[0] == "rebuild") return rebuild(args[1], args[2], true);
  if (args.size() == 3 && args[0] == "copy") return rebuild(args[1], args[2], false);
  if (args.size() == 3 && args[0] == "compare") return compare(args[1], std::max(1, std::atoi(args[2].c_str())));
  if (args.size() == 3 && args[0] == "compare-extract") {
    return compare_extract(args[1], std::max(1, std::atoi(args[2].c_str())));
  }
  return usage();
}
