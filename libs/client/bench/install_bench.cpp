// The time to verify and install a 100 MiB update: the signature check
// alone (over the bytes in memory, and over the package file), then the
// check and the replacement of an AppImage in a temp folder, for the package
// file as an AppImage and as a gzip-compressed tar. The package is signed
// once by Debian's minisign with the build folder's test key.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrun/client/update/install.hpp"
#include "kestrun/fixtures/update.hpp"

extern char** environ;

namespace {

namespace fx = kestrun::fixtures::update;
using namespace kestrun::client;

// The shift is done in std::size_t and gives 104,857,600 bytes. new_appimage builds exactly this
// many, and the benchmarks use the same figure for their byte rate.
constexpr std::size_t PACKAGE_BYTES = std::size_t{100} << 20;

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string base64(const std::string& bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. For 5 bytes that is 4 * (7 / 3) + 1 = 9, of which the returned size
  // counts 8, so the string leaves the NUL out.
  std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
  const int size = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                   static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(size));
}

// Owns a freshly made temp folder and removes it with its contents when it goes out of scope, also
// when an exception ends the scope.
struct Folder {
  Folder() {
    std::string name = (std::filesystem::temp_directory_path() / "kestrun-install-bench-XXXXXX").string();
    // mkdtemp replaces the six X's inside the buffer it is given, so the path is taken from name
    // only after the call.
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("no temp folder");
    path = name;
  }
  ~Folder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor; the
    // folder is then simply left behind.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

// A package, its signature and the key it verifies against.
struct Signed {
  fx::Bytes bytes;
  UpdateRelease release;
  std::string pubkey;
};

// Writes the bytes to a temp file, lets minisign sign it, and reads the signature back before
// folder is destroyed. The bytes are moved into the result last, since the file is written from
// them first.
Signed sign(fx::Bytes bytes) {
  Folder folder;
  const auto file = folder.path / "package";
  const auto signature = folder.path / "package.minisig";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the child process opens the file.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
  const std::string key = std::string(KESTRUN_TEST_KEYS_DIR) + "/updates.key";
  std::vector<std::string> argv{KESTRUN_MINISIGN, "-S", "-s", key, "-m", file.string(), "-x", signature.string(),
                                "-t", "Dovozudi 0.18.0"};
  // These pointers refer to the buffers of the strings in argv, so argv must stay unchanged until
  // the spawn. The closing null pointer marks the end of the list for posix_spawn.
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so KESTRUN_MINISIGN has to be a usable path. It reports
  // failure through a non-zero return value.
  if (posix_spawn(&pid, KESTRUN_MINISIGN, nullptr, nullptr, args.data(), environ) != 0) {
    throw std::runtime_error("minisign did not start");
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The exit code is meaningful only after a normal exit, so WIFEXITED is tested first; a child
  // killed by a signal also counts as a failure.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("minisign could not sign");
  const std::string pubkey_file = read_all(std::string(KESTRUN_TEST_KEYS_DIR) + "/updates.pub");
  // The signature and the public key are each encoded as a whole file, comment lines included, not
  // just their key lines.
  return Signed{std::move(bytes), UpdateRelease{"0.18.0", base64(read_all(signature))}, base64(pubkey_file)};
}

// An AppImage's body is a compressed file system: random bytes stand in for
// it, so that the archive is as large as what it holds.
fx::Bytes new_appimage() {
  fx::Bytes bytes = fx::fake_appimage("the new version 0.18.0");
  // A fixed seed gives the same package contents in each run.
  std::mt19937_64 random(18);
  while (bytes.size() < PACKAGE_BYTES) {
    const std::uint64_t word = random();
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
  }
  // The loop adds eight bytes at a time and can pass the target by up to seven, so the surplus is
  // cut off here.
  bytes.resize(PACKAGE_BYTES);
  return bytes;
}

// Built and signed on the first call and then shared. The benchmarks call it before their loops,
// so this work is not timed.
const Signed& appimage_package() {
  static const Signed package = sign(new_appimage());
  return package;
}

const Signed& archive_package() {
  // The archive holds one AppImage of PACKAGE_BYTES. Its random body hardly compresses, so the
  // package itself is about as large.
  static const Signed package =
      sign(fx::tar_gz({fx::Member{"Dovozudi.AppImage", fx::MemberKind::File, new_appimage(), {}}}));
  return package;
}

void BM_VerifyOnly(benchmark::State& state) {
  const Signed& package = appimage_package();
  for (auto _ : state) {
    auto verified = verify_minisign(package.bytes, package.release.signature, package.pubkey);
    if (!verified) state.SkipWithError(verified.error().text().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PACKAGE_BYTES));
}

void write_package(const Signed& package, const std::filesystem::path& file) {
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(package.bytes.data()), static_cast<std::streamsize>(package.bytes.size()));
}

void BM_VerifyFileOnly(benchmark::State& state) {
  const Signed& package = appimage_package();
  Folder folder;
  write_package(package, folder.path / "package");
  for (auto _ : state) {
    auto verified = verify_minisign_file(folder.path / "package", package.release.signature, package.pubkey);
    if (!verified) state.SkipWithError(verified.error().text().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PACKAGE_BYTES));
}

void verify_and_install(benchmark::State& state, const Signed& package) {
  Folder folder;
  const auto appimage = folder.path / "Dovozudi.AppImage";
  // The file to be replaced. It is created once, so later iterations install over what the earlier
  // ones left at this path.
  std::ofstream(appimage, std::ios::binary) << "the running version";
  std::filesystem::permissions(appimage, std::filesystem::perms(0755));
  for (auto _ : state) {
    // Each install takes its package file, as the download leaves it.
    state.PauseTiming();
    write_package(package, folder.path / "package");
    state.ResumeTiming();
    auto installed = install_update_file(package.release, folder.path / "package", package.pubkey, appimage);
    if (!installed) state.SkipWithError(installed.error().text().c_str());
  }
  // The rate counts the 100 MiB AppImage for both kinds of package, while package_MiB reports the
  // size of the package as signed.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PACKAGE_BYTES));
  state.counters["package_MiB"] = static_cast<double>(package.bytes.size()) / (1 << 20);
}

void BM_VerifyAndInstallAppImage(benchmark::State& state) { verify_and_install(state, appimage_package()); }
void BM_VerifyAndInstallArchive(benchmark::State& state) { verify_and_install(state, archive_package()); }

BENCHMARK(BM_VerifyOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyFileOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyAndInstallAppImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyAndInstallArchive)->Unit(benchmark::kMillisecond);

}  // namespace
