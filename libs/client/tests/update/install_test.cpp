// Installing an update: package files signed by Debian's minisign with the
// test keys, put in place of an AppImage that APPIMAGE names.
#include "kestrun/client/update/install.hpp"

#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/stat.h>

#include <fstream>
#include <array>
#include <functional>
#include <sstream>
#include <vector>

#include "kestrun/fixtures/update.hpp"
#include "kestrun/testing/file_access.hpp"
#include "kestrun/testing/minisign.hpp"
#include "kestrun/testing/scoped_env.hpp"
#include "kestrun/testing/temp_dir.hpp"

namespace kestrun::client {
namespace {

namespace fx = kestrun::fixtures::update;
using kestrun::testing::SignatureForm;
using fx::Member;
using fx::MemberKind;

// Makes signed packages on the spot and checks what install_update_file, verify_minisign and
// verify_minisign_file do with them. Installed writes a fake running AppImage, points APPIMAGE at
// it and keeps a snapshot in before; its install method signs a package, may edit the signature,
// and installs over the path APPIMAGE gives. Accepted packages are checked by the file's new bytes
// and kept mode, refused ones by their sentence and a snapshot equal to before. LegacySigner
// builds key and signature texts straight from libsodium, so that altered signature bytes can go
// through both the in-memory and the file check.
std::string install_read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string install_text_of(const fx::Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// The running AppImage in a folder of its own, named by APPIMAGE.
struct Installed {
  // The two folders are members with initializers, so they exist before this body runs. The
  // snapshot comes last, because look reads the bytes, mode and time that the steps above it
  // settle.
  explicit Installed(mode_t mode) {
    path = folder / "Dovozudi.AppImage";
    // The stream is a temporary, closed at the end of this statement, so the bytes are on file
    // before the mode is set and the snapshot taken.
    std::ofstream(path, std::ios::binary) << install_text_of(fx::fake_appimage("the running version 0.17.1"));
    ::chmod(path.c_str(), mode);
    appimage.emplace("APPIMAGE", path.string());
    before = look();
  }
  // The time is compared to the nanosecond, so that rewriting the file with the same bytes still
  // counts as a change; the names show a temporary file left in the folder.
  struct Look {
    std::string bytes;
    mode_t mode = 0;
    struct timespec mtime {};
    std::vector<std::string> names;
    bool operator==(const Look& o) const {
      return bytes == o.bytes && mode == o.mode && mtime.tv_sec == o.mtime.tv_sec &&
             mtime.tv_nsec == o.mtime.tv_nsec && names == o.names;
    }
  };
  Look look() const {
    Look out;
    out.bytes = install_read_text(path);
    struct stat st {};
    ::stat(path.c_str(), &st);
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type: a
    // regular file's 0100755 becomes 0755, which can be compared with a case's mode.
    out.mode = st.st_mode & 07777;
    out.mtime = st.st_mtim;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
      out.names.push_back(entry.path().filename().string());
    }
    return out;
  }
  // Signs the package as a release is signed, then installs it.
  kestrun::expected<void, InstallError> install(const fx::Bytes& package, std::string_view key = "updates",
                                                SignatureForm form = SignatureForm::Prehashed,
                                                const std::function<void(std::string&)>& tamper = {}) {
    // The package lies in the signing folder, not beside the AppImage, so the listing of the
    // AppImage's folder shows only what the install itself put there.
    std::ofstream(signing / "package", std::ios::binary) << install_text_of(package);
    UpdateRelease release{"0.18.0",
                          kestrun::testing::minisign_sign(signing / "package", kestrun::testing::test_key(key),
                                                          "Dovozudi 0.18.0", form)};
    // A release carries the whole signature file as base64. The edit is made on the decoded lines
    // and the result encoded again, so the outer encoding stays good and only the content is
    // wrong.
    if (tamper) {
      std::string signature_file = kestrun::testing::unbase64_text(release.signature);
      tamper(signature_file);
      release.signature = kestrun::testing::base64_text(signature_file);
    }
    // The key checked against is "updates" whichever key signed, so signing with "other" gives the
    // wrong-key case. APPIMAGE is read at the time of the call, so a test may point it elsewhere
    // after construction.
    return install_update_file(release, signing / "package", kestrun::testing::test_pubkey_text("updates"),
                               std::getenv("APPIMAGE"));
  }

  // Members go in reverse order, so the APPIMAGE setting is destroyed before the folders it points
  // into.
  kestrun::testing::TempDir folder{"kestrun-appimage"};
  kestrun::testing::TempDir signing{"kestrun-signing"};
  std::filesystem::path path;
  std::optional<kestrun::testing::ScopedEnv> appimage;
  Look before;
};

// Made from another text than the running version, so that finding these bytes at the old path
// shows the replacement took place.
const fx::Bytes NEW = fx::fake_appimage("the new version 0.18.0");

TEST(InstallUpdate, AGoodPackageReplacesTheFileAndKeepsItsMode) {
  struct Case {
    std::string name;
    fx::Bytes package;
    SignatureForm form;
    mode_t mode;
  };
  // The modes differ between cases, so a fixed mode given to every new file would fail one of
  // them. The archive holds a folder and a README besides the AppImage, and the installed bytes
  // must be those of the member, not of the archive.
  const std::vector<Case> cases = {
      {"AppImage signed ED", NEW, SignatureForm::Prehashed, 0755},
      {"AppImage signed Ed", NEW, SignatureForm::Legacy, 0700},
      {"archive with a folder entry",
       fx::tar_gz({Member{"Dovozudi/", MemberKind::Folder, {}, {}},
                   Member{"Dovozudi/README", MemberKind::File, fx::bytes_of("read me"), {}},
                   Member{"Dovozudi/Dovozudi.AppImage", MemberKind::File, NEW, {}}}),
       SignatureForm::Prehashed, 0755},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installed installed(c.mode);
    auto done = installed.install(c.package, "updates", c.form);
    ASSERT_TRUE(done.has_value()) << done.error().text();
    auto after = installed.look();
    EXPECT_EQ(after.bytes, install_text_of(NEW));
    EXPECT_EQ(after.mode, c.mode);
    EXPECT_EQ(after.names, std::vector<std::string>{"Dovozudi.AppImage"});  // no temp file left
  }
}

TEST(InstallUpdate, RefusedPackagesWriteNothing) {
  struct Case {
    std::string name;
    fx::Bytes package;
    std::string key;
    // Left empty, the signature is used as it was made.
    std::function<void(std::string&)> tamper;
    std::string error;
  };
  // Expected of the archives below. Those with a link or device also hold one good AppImage, so it
  // is the further member that gets them refused.
  const std::string one = "the update's archive does not hold exactly one AppImage";
  // The trusted comment is replaced by one of the same 15 characters, so only its text changes.
  // For another form, the character two past the first line end is the second of the signature's
  // base64: "ED" begins with RU, and RX decodes to "Et", which is neither form.
  const std::vector<Case> cases = {
      {"signed with the other key", NEW, "other", {}, "the update was signed with another key"},
      {"an edited trusted comment", NEW, "updates",
       [](std::string& file) { file.replace(file.find("Dovozudi 0.18.0"), 15, "Dovozudi 9.99.9"); },
       "the update's trusted comment does not match its signature"},
      {"a signature that is not one", NEW, "updates", [](std::string& file) { file = "not a signature\n"; },
       "the update's signature is not one"},
      {"a signature of another form", NEW, "updates",
       [](std::string& file) { file[file.find('\n') + 2] = 'X'; }, "the update's signature is not one"},
      {"a shell script", fx::bytes_of("#!/bin/sh\necho hello\n"), "updates", {},
       "the update is neither an AppImage nor a compressed AppImage"},
      {"two AppImages",
       fx::tar_gz({Member{"a.AppImage", MemberKind::File, NEW, {}}, Member{"b.AppImage", MemberKind::File, NEW, {}}}),
       "updates", {}, one},
      {"a symlink member",
       fx::tar_gz({Member{"Dovozudi.AppImage", MemberKind::File, NEW, {}},
                   Member{"latest", MemberKind::Symlink, {}, "Dovozudi.AppImage"}}),
       "updates", {}, one},
      {"a hard link member",
       fx::tar_gz({Member{"Dovozudi.AppImage", MemberKind::File, NEW, {}},
                   Member{"again", MemberKind::Hardlink, {}, "Dovozudi.AppImage"}}),
       "updates", {}, one},
      {"a device member",
       fx::tar_gz({Member{"Dovozudi.AppImage", MemberKind::File, NEW, {}},
                   Member{"null", MemberKind::CharDevice, {}, {}}}),
       "updates", {}, one},
      {"only ../x", fx::tar_gz({Member{"../x", MemberKind::File, NEW, {}}}), "updates", {}, one},
      {"no AppImage", fx::tar_gz({Member{"README", MemberKind::File, fx::bytes_of("read me"), {}}}), "updates", {},
       one},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so that nothing one package changed or left behind can affect the
    // next.
    Installed installed(0755);
    auto done = installed.install(c.package, c.key, SignatureForm::Prehashed, c.tamper);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().text(), c.error);
    EXPECT_TRUE(installed.look() == installed.before);
  }
}

TEST(InstallUpdate, AFlippedByteOfThePackageIsRefusedInEitherForm) {
  for (auto form : {SignatureForm::Prehashed, SignatureForm::Legacy}) {
    Installed installed(0755);
    // Signs and installs step by step, because Installed::install signs whatever it has just
    // written, and here the file must change between the two.
    std::ofstream(installed.signing / "package", std::ios::binary) << install_text_of(NEW);
    UpdateRelease release{"0.18.0", kestrun::testing::minisign_sign(installed.signing / "package",
                                                                    kestrun::testing::test_key("updates"), "c", form)};
    fx::Bytes flipped = NEW;
    // The last byte is the one flipped, so a check that stopped short of the file's end would miss
    // it.
    flipped[flipped.size() - 1] ^= 0x01;
    std::ofstream(installed.signing / "package", std::ios::binary) << install_text_of(flipped);
    auto done = install_update_file(release, installed.signing / "package",
                                    kestrun::testing::test_pubkey_text("updates"), installed.path);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().text(), "the update's signature does not match it");
    EXPECT_TRUE(installed.look() == installed.before);
  }
}

TEST(InstallUpdate, AReadOnlyFolderLeavesTheOldFile) {
  Installed installed(0755);
  ::chmod(installed.folder.path().c_str(), 0555);
  // Starts out as a success, so only a refusal assigned by the install can satisfy the assertion
  // below. It is declared outside the block to outlive the guard.
  kestrun::expected<void, InstallError> done;
  {
    // Root passes over folder permissions, and the install would then succeed. The guard covers
    // the install alone.
    kestrun::testing::WithoutFileOverride as_anyone;
    done = installed.install(NEW);
  }
  ::chmod(installed.folder.path().c_str(), 0755);
  // The folder is writable again before this assertion, which leaves the test when it fails;
  // otherwise a read-only folder would remain that an ordinary user cannot empty.
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().text(), "replacing " + installed.path.string() + ": Permission denied");
  EXPECT_TRUE(installed.look() == installed.before);
}

TEST(InstallUpdate, ALinkIsFollowedToTheFileItNames) {
  Installed installed(0755);
  const auto link = installed.signing / "Dovozudi.AppImage";
  std::filesystem::create_symlink(installed.path, link);
  // Takes the place of the setting made by Installed, and is destroyed before it.
  kestrun::testing::ScopedEnv appimage("APPIMAGE", link.string());
  auto done = installed.install(NEW);
  ASSERT_TRUE(done.has_value()) << done.error().text();
  // Renaming a new file over the link would turn the link itself into a regular file and leave the
  // old version at its target, so both ends are checked.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(install_read_text(installed.path), install_text_of(NEW));
}

// A minisign key and "Ed" signatures made here with libsodium, so that any
// signature bytes can be checked: the streamed Ed25519 check must agree with
// libsodium's own over the whole message.
struct LegacySigner {
  LegacySigner() {
    // sodium_init gives 0 the first time, 1 when it has already run and -1 on failure.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk.data(), sk.data());
    randombytes_buf(id.data(), id.size());
  }
  std::string pubkey_text() const {
    // Two letters, the 8-byte id and the 32-byte key make 42 bytes. They are encoded as one line
    // under a comment, and the whole text is then encoded again.
    const std::string key = "Ed" + bytes(id) + bytes(pk);
    return kestrun::testing::base64_text("untrusted comment: k\n" + kestrun::testing::base64_text(key) + "\n");
  }
  std::array<std::uint8_t, crypto_sign_BYTES> sign(std::string_view message) const {
    std::array<std::uint8_t, crypto_sign_BYTES> sig;
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const std::uint8_t*>(message.data()), message.size(),
                         sk.data());
    return sig;
  }
  // The signature file of `sig`, its global signature made afresh.
  std::string signature_text(const std::array<std::uint8_t, crypto_sign_BYTES>& sig) const {
    const std::string comment = "c";
    // The global signature covers the signature bytes followed by the trusted comment. Making it
    // anew for altered bytes leaves the altered signature as the only thing wrong; an old one
    // would fail on the comment instead.
    const std::string signed_comment = bytes(sig) + comment;
    std::array<std::uint8_t, crypto_sign_BYTES> global;
    crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const std::uint8_t*>(signed_comment.data()),
                         signed_comment.size(), sk.data());
    return kestrun::testing::base64_text("untrusted comment: s\n" +
                                         kestrun::testing::base64_text("Ed" + bytes(id) + bytes(sig)) +
                                         "\ntrusted comment: " + comment + "\n" +
                                         kestrun::testing::base64_text(bytes(global)) + "\n");
  }
  template <std::size_t N>
  static std::string bytes(const std::array<std::uint8_t, N>& a) {
    return {a.begin(), a.end()};
  }
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk;
  std::array<std::uint8_t, 8> id;
};

TEST(VerifyMinisign, TheStreamedLegacyCheckAgreesWithLibsodium) {
  using Sig = std::array<std::uint8_t, crypto_sign_BYTES>;
  // The group order, little-endian: S + L is the same scalar, not in its canonical form.
  constexpr std::array<std::uint8_t, 32> order = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                  0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                                  0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // S is the second half of the signature. Adding the order gives a scalar that satisfies the same
  // curve equation, so only a check of its range can refuse it. S is below the order, so the sum
  // stays under 2^254 and fits the 32 bytes.
  const auto plus_order = [&](Sig sig) {
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
      // Adds one byte with the carry of the last: 0xff + 0xed is 0x1ec, which stores 0xec and
      // carries 1.
      const unsigned sum = sig[32 + i] + order[i] + carry;
      sig[32 + i] = static_cast<std::uint8_t>(sum);
      carry = sum >> 8;
    }
    return sig;
  };
  struct Case {
    std::string name;
    std::function<Sig(Sig)> signature;
    std::function<void(std::string&)> message;
    // Expected of libsodium and of both checks alike.
    bool holds;
  };
  // Bytes 0 to 31 are R and 32 to 63 are S, so index 3 falls in R and index 40 in S. The neutral
  // point is encoded as a 1 followed by zeros.
  const std::vector<Case> cases = {
      {"as signed", [](Sig s) { return s; }, {}, true},
      {"a flipped bit of the message", [](Sig s) { return s; }, [](std::string& m) { m[m.size() / 2] ^= 0x04; },
       false},
      {"a byte more of the message", [](Sig s) { return s; }, [](std::string& m) { m += '\0'; }, false},
      {"a flipped bit of R", [](Sig s) { s[3] ^= 0x10; return s; }, {}, false},
      {"a flipped bit of S", [](Sig s) { s[40] ^= 0x01; return s; }, {}, false},
      {"S plus the group order", plus_order, {}, false},
      {"R the neutral point and S zero", [](Sig s) { s.fill(0); s[0] = 1; return s; }, {}, false},
  };
  LegacySigner signer;
  kestrun::testing::TempDir folder{"kestrun-legacy"};
  // Longer than one piece of the file check, and empty.
  for (const std::size_t size : {std::size_t{0}, std::size_t{600'000}}) {
    std::string original(size, '\0');
    // The values run 0, 131, 11 and so on, and repeat only after 251 bytes. That length does not
    // divide a power of two, so pieces read twice or in the wrong order would change the message.
    for (std::size_t i = 0; i < size; ++i) original[i] = static_cast<char>(i * 131 % 251);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + ", " + std::to_string(size) + " bytes");
      std::string message = original;
      if (c.message) {
        // An empty message has no byte to flip, so the two cases that edit the message run only at
        // the larger size.
        if (message.empty()) continue;
        c.message(message);
      }
      // Signs the original, not the edited message, so an edit leaves the signature behind.
      const Sig sig = c.signature(signer.sign(original));
      const bool libsodium = crypto_sign_verify_detached(sig.data(), reinterpret_cast<const std::uint8_t*>(message.data()),
                                                         message.size(), signer.pk.data()) == 0;
      // Holds libsodium to the table first, so that a difference in the library shows apart from
      // one in the checks below.
      EXPECT_EQ(libsodium, c.holds);
      const auto file = folder.write("message", message);
      const auto in_memory = verify_minisign(fx::bytes_of(message), signer.signature_text(sig), signer.pubkey_text());
      const auto from_file = verify_minisign_file(file, signer.signature_text(sig), signer.pubkey_text());
      EXPECT_EQ(in_memory.has_value(), c.holds) << (in_memory ? "" : in_memory.error().text());
      EXPECT_EQ(from_file.has_value(), c.holds) << (from_file ? "" : from_file.error().text());
      // The expectations above do not end the test, so a file wrongly accepted can reach this
      // point, and it has no error to read.
      if (!c.holds && !from_file) {
        EXPECT_EQ(from_file.error().text(), "the update's signature does not match it");
      }
    }
  }
}

TEST(VerifyMinisign, APackageFileThatCannotBeReadIsNamed) {
  // The signature and key are empty too, yet the sentence is the file's, so an unreadable file
  // must be reported ahead of them.
  auto done = verify_minisign_file("/nonexistent/package", "", "");
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().text(), "reading the update package /nonexistent/package: No such file or directory");
}

TEST(VerifyMinisign, ABrokenKeyIsRefused) {
  // The signature is empty as well; the key's fault must be the one reported.
  auto done = verify_minisign(NEW, "", "bm90IGEga2V5");
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().text(), "the updater's public key is not one");
}

}  // namespace
}  // namespace kestrun::client
