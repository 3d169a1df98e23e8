// VerifySignature against certificates made by the openssl command at test
// time, and launches bound to the checked file.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/process/process.h"
#include "base/signature/certificate_table.h"
#include "signtool/signtool.h"

namespace Process = Corvane::Process;
using Process::SignatureResult;

namespace {

std::string g_pki;

void Run(const std::string& command) {
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A CA with its key, and leaf certificates signed by it.
void MakeCa(const std::string& name) {
    const std::string p = g_pki + "/" + name;
    Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + p + ".key -out " + p +
        ".pem -days 2 -subj '/CN=" + name + "' -addext basicConstraints=critical,CA:TRUE -addext "
        "keyUsage=critical,keyCertSign,cRLSign");
}

void MakeLeaf(const std::string& name, const std::string& ca, const std::string& subject, const std::string& ext) {
    const std::string p = g_pki + "/" + name;
    WriteText(p + ".ext", ext);
    Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + p + ".key -out " + p +
        ".csr -subj '" + subject + "'");
    Run("openssl x509 -req -in " + p + ".csr -CA " + g_pki + "/" + ca + ".pem -CAkey " + g_pki + "/" + ca +
        ".key -set_serial 0x" + std::to_string(std::rand() % 100000 + 1000) + " -days 2 -out " + p + ".pem -extfile " +
        p + ".ext");
}

const char kCodeSigning[] = "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n";

class Signatures : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/crvpki.XXXXXX";
        g_pki = ::mkdtemp(pattern);
        MakeCa("root");
        MakeCa("stranger");
        MakeLeaf("maker", "root", "/O=Corvane Entertainment/CN=Maker", kCodeSigning);
        MakeLeaf("lowercase", "root", "/O=corvane ENTERTAINMENT/CN=Maker", kCodeSigning);
        MakeLeaf("other", "root", "/O=Someone Else/CN=Other", kCodeSigning);
        MakeLeaf("noorg", "root", "/CN=Nobody", kCodeSigning);
        MakeLeaf("tls", "root", "/O=Corvane Entertainment/CN=Web",
                 "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");
        MakeLeaf("noeku", "root", "/O=Corvane Entertainment/CN=Plain",
                 "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n");
        MakeLeaf("untrusted", "stranger", "/O=Corvane Entertainment/CN=Maker", kCodeSigning);
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(g_pki); }

    void SetUp() override {
        char pattern[] = "/tmp/crvsig.XXXXXX";
        dir_ = ::mkdtemp(pattern);
        Process::SetTrustStore(g_pki + "/root.pem", "");
        Process::SetExpectedSignerOrganization(Process::kDefaultSignerOrganization);
    }
    void TearDown() override {
        std::filesystem::remove_all(dir_);
        Process::SetTrustStore("", "");
    }

    // A program that records that it ran (with its mark) in the file named by $1.
    std::string MakeProgram(const std::string& name, const std::string& mark,
                            const std::string& interpreter = "/bin/sh") {
        std::string path = dir_ + "/" + name;
        WriteText(path, "#!" + interpreter + "\necho " + mark + " > \"$1\"\nexit 0\n", 0755);
        return path;
    }

    std::string Signed(const std::string& name, const std::string& signer,
                       const std::string& interpreter = "/bin/sh") {
        std::string path = MakeProgram(name, name, interpreter);
        signtool::SignOptions options{g_pki + "/" + signer + ".pem", g_pki + "/" + signer + ".key", ""};
        std::string error;
        EXPECT_TRUE(signtool::SignFile(path, options, &error)) << error;
        return path;
    }

    std::string dir_;
};

}  // namespace

TEST_F(Signatures, EachFailureHasItsStatusAndStartsNothing) {
    struct Case {
        const char* name;
        std::string path;
        std::uint32_t status;
        std::uint32_t trust;
    };
    std::string tampered = Signed("tampered", "maker");
    {
        // One byte inside the signed range.
        std::fstream f(tampered, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(12);
        f.put('X');
    }
    std::string truncated = Signed("truncated", "maker");
    std::filesystem::resize_file(truncated, std::filesystem::file_size(truncated) - 30);
    std::string garbage = MakeProgram("garbage", "g");
    {
        std::ofstream f(garbage, std::ios::app | std::ios::binary);
        std::vector<std::uint8_t> entry = Corvane::Signature::EncodeEntry(2, {0x30, 0x03, 0x02, 0x01, 0x01});
        std::uint64_t offset = std::filesystem::file_size(garbage);
        std::vector<std::uint8_t> footer = Corvane::Signature::EncodeFooter(offset, entry.size());
        f.write(reinterpret_cast<const char*>(entry.data()), static_cast<std::streamsize>(entry.size()));
        f.write(reinterpret_cast<const char*>(footer.data()), static_cast<std::streamsize>(footer.size()));
    }
    const Case cases[] = {
        {"unsigned", MakeProgram("unsigned", "u"), SignatureResult::kNotSigned, Process::kTrustNoSignature},
        {"tampered", tampered, SignatureResult::kTrustFailed, Process::kTrustBadDigest},
        {"truncated", truncated, SignatureResult::kNotSigned, Process::kTrustNoSignature},
        {"not a signature", garbage, SignatureResult::kUnverifiable, Process::kTrustNoSignature},
        {"untrusted CA", Signed("untrusted", "untrusted"), SignatureResult::kTrustFailed, Process::kTrustUntrustedRoot},
        {"no code-signing usage", Signed("noeku", "noeku"), SignatureResult::kTrustFailed, Process::kTrustWrongUsage},
        {"server usage only", Signed("tls", "tls"), SignatureResult::kTrustFailed, Process::kTrustWrongUsage},
        {"no organisation", Signed("noorg", "noorg"), SignatureResult::kNoOrganization, 0},
        {"other organisation", Signed("other", "other"), SignatureResult::kOtherOrganization, 0},
        {"missing file", dir_ + "/none", SignatureResult::kTrustFailed, 0},
        {"folder", dir_, SignatureResult::kTrustFailed, 0},
    };
    for (const Case& c : cases) {
        SignatureResult r = Process::VerifySignature(c.path.c_str());
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(static_cast<std::uint32_t>(r.trustResult), c.trust) << c.name;
        if (c.status >= SignatureResult::kNoOrganization) {
            EXPECT_EQ(r.systemError, 0u) << c.name;
        }

        const std::string marker = dir_ + "/ran-" + std::to_string(&c - cases);
        Process::LaunchParams params;
        params.arguments = {marker};
        Process::LaunchResult result;
        result.monitor = true;
        params.wait = true;
        SignatureResult seen;
        EXPECT_FALSE(Process::LaunchVerified(c.path.c_str(), params, &result, &seen)) << c.name;
        EXPECT_FALSE(std::filesystem::exists(marker)) << c.name;
        if (c.status != SignatureResult::kTrustFailed || c.trust != 0) {
            EXPECT_EQ(result.error.load(), Process::LaunchResult::kErrorNotTrusted) << c.name;
            EXPECT_EQ(seen.status, c.status) << c.name;
        }
    }
    EXPECT_EQ(Process::VerifySignature(nullptr).status, SignatureResult::kTrustFailed);
    EXPECT_EQ(Process::VerifySignature("").status, SignatureResult::kTrustFailed);
}

TEST_F(Signatures, MakerSignatureIgnoresCaseAndSurvivesDownloadData) {
    std::string good = Signed("good", "maker");
    EXPECT_EQ(Process::VerifySignature(good.c_str()).status, SignatureResult::kTrusted);
    EXPECT_EQ(Process::VerifySignature(Signed("lower", "lowercase").c_str()).status, SignatureResult::kTrusted);
    char organization[512];
    ASSERT_TRUE(Process::GetSignerOrganization(good.c_str(), organization, sizeof organization));
    EXPECT_STREQ(organization, "Corvane Entertainment");

    // The per-download entry lies outside the signed range: adding and replacing it keeps the signature.
    std::string error;
    ASSERT_TRUE(signtool::SetDownloadData(good, "{\"session\":\"first\"}", &error)) << error;
    ASSERT_TRUE(signtool::SetDownloadData(good, "{\"session\":\"second\"}", &error)) << error;
    std::string text;
    ASSERT_TRUE(signtool::ReadDownloadData(good, &text, &error));
    EXPECT_EQ(text, "{\"session\":\"second\"}");
    EXPECT_EQ(Process::VerifySignature(good.c_str()).status, SignatureResult::kTrusted);

    // The signed file still runs, with its table and footer behind it.
    const std::string marker = dir_ + "/ran-good";
    Process::LaunchParams params;
    params.arguments = {marker};
    params.wait = true;
    Process::LaunchResult result;
    result.monitor = true;
    SignatureResult seen;
    ASSERT_TRUE(Process::LaunchVerified(good.c_str(), params, &result, &seen));
    EXPECT_EQ(result.exitCode.load(), 0u);
    EXPECT_EQ(ReadText(marker), "good\n");

    // The expected organisation is a setting.
    Process::SetExpectedSignerOrganization("Someone Else");
    EXPECT_EQ(Process::VerifySignature(good.c_str()).status, SignatureResult::kOtherOrganization);

    // The command-line tool does the same.
    std::string viaTool = MakeProgram("viatool", "t");
    ASSERT_EQ(std::system((std::string(CRV_SIGNTOOL) + " sign --cert " + g_pki + "/maker.pem --key " + g_pki +
                           "/maker.key " + viaTool)
                              .c_str()),
              0);
    Process::SetExpectedSignerOrganization(Process::kDefaultSignerOrganization);
    EXPECT_EQ(Process::VerifySignature(viaTool.c_str()).status, SignatureResult::kTrusted);
}

TEST_F(Signatures, SwappingTheFileAfterTheCheckDoesNotChangeWhatRuns) {
    std::string path = Signed("agent", "maker");
    std::string impostor = MakeProgram("impostor", "impostor");
    Process::VerifiedExecutable checked = Process::VerifiedExecutable::Open(path.c_str());
    ASSERT_TRUE(checked.trusted());
    // Replace the checked path with another program after the check.
    ASSERT_EQ(std::rename(impostor.c_str(), path.c_str()), 0);

    const std::string marker = dir_ + "/ran";
    Process::LaunchParams params;
    params.arguments = {marker};
    params.wait = true;
    params.executable = &checked;
    Process::LaunchResult result;
    result.monitor = true;
    ASSERT_TRUE(Process::LaunchProcess(path.c_str(), params, &result));
    EXPECT_EQ(ReadText(marker), "agent\n");
    EXPECT_EQ(Process::VerifySignature(path.c_str()).status, SignatureResult::kNotSigned);
}

#include "platform/private_file.h"
#include "platform/process.h"
#include "platform/user.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

// A test elevator: the shell script runs with the program as $0 and its
// arguments behind it.
std::vector<std::string> ShellElevator(const std::string& script, const std::string& program,
                                       const std::vector<std::string>& args) {
    std::vector<std::string> command{"/bin/sh", "-c", script, program};
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

// An elevated start that waits for the program, which writes its name to the marker.
Process::LaunchParams ElevatedWaitFor(const std::string& marker) {
    Process::LaunchParams params;
    params.elevation = Process::LaunchParams::kElevated;
    params.arguments = {marker};
    params.wait = true;
    return params;
}

// Elevation runs a checked copy in a folder only this user can write: what the
// elevator is given is that copy, and swapping the original changes nothing.
TEST_F(Signatures, ElevatedStartRunsAVerifiedPrivateCopy) {
    std::string path = Signed("Setup.exe", "maker");
    platform::user::OverrideIsAdmin(false);
    std::string elevated;
    std::string original = ReadText(path);
    std::string handedOver;
    mode_t folderMode = 0;
    std::uint32_t copyStatus = SignatureResult::kTrustFailed;
    platform::process::SetElevator([&](const std::string& program, const std::vector<std::string>& args) {
        elevated = program;
        // The copy as the elevator gets it: it goes once the program has run.
        handedOver = ReadText(program);
        struct stat st {};
        if (::stat(std::filesystem::path(program).parent_path().c_str(), &st) == 0) folderMode = st.st_mode & 0777;
        copyStatus = Process::VerifySignature(program.c_str()).status;
        // By then the original is swapped; the copy is what runs.
        WriteText(path, "#!/bin/sh\necho impostor > \"$1\"\n", 0755);
        return ShellElevator("exec \"$0\" \"$@\"", program, args);
    });
    const std::string marker = dir_ + "/ran";
    const Process::LaunchParams params = ElevatedWaitFor(marker);
    Process::LaunchResult result;
    result.monitor = true;
    ASSERT_TRUE(Process::LaunchProcess(path.c_str(), params, &result));
    EXPECT_EQ(ReadText(marker), "Setup.exe\n");
    ASSERT_NE(elevated, path);
    EXPECT_EQ(std::filesystem::path(elevated).filename(), "Setup.exe");
    EXPECT_EQ(handedOver, original);
    EXPECT_EQ(folderMode, 0700u);
    EXPECT_EQ(copyStatus, SignatureResult::kTrusted);
    // The elevated program has run: its copy and folder are gone.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(elevated).parent_path()));

    // An unsigned file is not handed to the elevator at all.
    elevated.clear();
    std::string unsigned_ = MakeProgram("Plain.exe", "plain");
    Process::LaunchResult refused;
    EXPECT_FALSE(Process::LaunchProcess(unsigned_.c_str(), params, &refused));
    EXPECT_EQ(refused.error.load(), Process::LaunchResult::kErrorNotTrusted);
    EXPECT_TRUE(elevated.empty());
    platform::process::SetElevator(nullptr);
    platform::user::ClearOverrides();
}

// An interpreter opens its program by path after the exec has renamed the
// process: the copy stays until the process has ended. The interpreter here
// waits before it reads, as a loaded machine makes any interpreter do; the
// copy used to go at the rename and the program never ran.
TEST_F(Signatures, AnInterpretedProgramKeepsItsCopyUntilItEnds) {
    const std::string slow = dir_ + "/slowsh";
    WriteText(slow, "#!/bin/sh\nsleep 0.3\nexec /bin/sh \"$@\"\n", 0755);
    std::string path = Signed("Setup.exe", "maker", slow);
    platform::user::OverrideIsAdmin(false);
    const std::string marker = dir_ + "/ran";
    for (const bool monitor : {true, false}) {
        std::filesystem::remove(marker);
        std::string elevated;
        platform::process::SetElevator([&](const std::string& program, const std::vector<std::string>& args) {
            elevated = program;
            return ShellElevator("exec \"$0\" \"$@\"", program, args);
        });
        Process::LaunchParams params = ElevatedWaitFor(marker);
        params.wait = monitor;
        Process::LaunchResult result;
        result.monitor = monitor;
        ASSERT_TRUE(Process::LaunchProcess(path.c_str(), params, &result)) << monitor;
        ASSERT_FALSE(elevated.empty());
        const std::filesystem::path folder = std::filesystem::path(elevated).parent_path();
        // Without a monitor the copy goes in the background once the process is reaped.
        for (int i = 0; i < 100 && std::filesystem::exists(folder); ++i) ::usleep(50 * 1000);
        EXPECT_EQ(ReadText(marker), "Setup.exe\n") << monitor;
        EXPECT_FALSE(std::filesystem::exists(folder)) << monitor;
    }
    platform::process::SetElevator(nullptr);
    platform::user::ClearOverrides();
}

// Every end of an elevated start takes its copy away: the program started
// and still running, started and ended, or the prompt refused. Copies an
// earlier run left behind go at the next start once no prompt can wait on
// them any more; fresh ones stay.
TEST_F(Signatures, ElevatedCopiesGoWhateverTheEnd) {
    std::string path = Signed("Setup.exe", "maker");
    platform::user::OverrideIsAdmin(false);
    const std::string marker = dir_ + "/ran";
    struct Case {
        const char* name;
        std::string script;
        bool started;
    };
    const Case cases[] = {
        {"runs on", "exec \"$0\" \"$@\"", true},
        {"refused", "exit 126", false},
        {"ended", "\"$0\" \"$@\"; exit 0", true},
    };
    for (const Case& c : cases) {
        std::string elevated;
        platform::process::SetElevator([&](const std::string& program, const std::vector<std::string>& args) {
            elevated = program;
            return ShellElevator(c.script, program, args);
        });
        const Process::LaunchParams params = ElevatedWaitFor(marker);
        Process::LaunchResult result;
        result.monitor = true;
        EXPECT_EQ(Process::LaunchProcess(path.c_str(), params, &result), c.started) << c.name;
        ASSERT_FALSE(elevated.empty()) << c.name;
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(elevated).parent_path())) << c.name;
    }
    platform::process::SetElevator(nullptr);
    platform::user::ClearOverrides();

    // Left by runs that ended early: one an hour old, one just made.
    const char* tmp = std::getenv("TMPDIR");
    const std::string saved = tmp ? tmp : "";
    ::setenv("TMPDIR", dir_.c_str(), 1);
    std::string old, fresh;
    ASSERT_TRUE(platform::private_file::CreatePrivateFolder(&old));
    ASSERT_TRUE(platform::private_file::CreatePrivateFolder(&fresh));
    WriteText(old + "/Setup.exe", "copy", 0700);
    WriteText(fresh + "/Setup.exe", "copy", 0700);
    const struct timespec times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
    EXPECT_EQ(Process::RemoveLeftElevatedCopies(), 1);
    EXPECT_FALSE(std::filesystem::exists(old));
    EXPECT_TRUE(std::filesystem::exists(fresh + "/Setup.exe"));
    if (tmp) {
        ::setenv("TMPDIR", saved.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
}

// A dismissed or refused prompt is access denied, with or without a monitor.
TEST_F(Signatures, RefusedElevationIsAccessDeniedWithOrWithoutMonitor) {
    std::string path = Signed("Setup.exe", "maker");
    platform::user::OverrideIsAdmin(false);
    for (const char* code : {"126", "127"}) {
        platform::process::SetElevator([&](const std::string&, const std::vector<std::string>&) {
            return std::vector<std::string>{"/bin/sh", "-c", std::string("exit ") + code};
        });
        for (bool monitor : {true, false}) {
            Process::LaunchParams params;
            params.elevation = Process::LaunchParams::kElevated;
            Process::LaunchResult result;
            result.monitor = monitor;
            EXPECT_FALSE(Process::LaunchProcess(path.c_str(), params, &result)) << code << monitor;
            EXPECT_EQ(result.error.load(), Process::LaunchResult::kErrorAccessDenied) << code << monitor;
        }
    }
    platform::process::SetElevator(nullptr);
    platform::user::ClearOverrides();
}

#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "base/crash/crash.h"

namespace {

int* volatile g_nowhere = nullptr;
__attribute__((noinline, no_sanitize("undefined"))) void Fault() { *g_nowhere = 1; }

// A crashing child with the given reporter; returns the reporter's recorded argv.
std::string CrashWithReporter(const std::string& dir, const std::string& reporter, const std::string& record,
                              int waitMs) {
    pid_t pid = ::fork();
    if (pid == 0) {
        Corvane::Debug::ReportConfig config;
        Corvane::Debug::InitReportConfig(&config, 7);
        std::snprintf(config.errorFolder, sizeof config.errorFolder, "%s", dir.c_str());
        std::snprintf(config.reporterPath, sizeof config.reporterPath, "%s", reporter.c_str());
        Corvane::Debug::InstallCrashHandler(config);
        Corvane::Debug::AddAttachment((dir + "/setup.log").c_str());
        Fault();
        ::_exit(42);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    for (int i = 0; i < waitMs / 10 && !std::filesystem::exists(record); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return ReadText(record);
}

}  // namespace

TEST_F(Signatures, CrashStartsOnlyASignedReporterWithTheReportAndAttachments) {
    const std::string record = dir_ + "/reporter-argv";
    auto makeReporter = [&](const std::string& name) {
        std::string path = dir_ + "/" + name;
        WriteText(path, "#!/bin/sh\nprintf '%s|' \"$@\" > \"" + record + "\"\nexit 0\n", 0755);
        return path;
    };
    std::string unsignedReporter = makeReporter("ZorviError.exe");
    EXPECT_EQ(CrashWithReporter(dir_, unsignedReporter, record, 500), "") << "an unchecked reporter is never started";

    std::string reporter = makeReporter("ZorviErrord.exe");
    signtool::SignOptions options{g_pki + "/maker.pem", g_pki + "/maker.key", ""};
    std::string error;
    ASSERT_TRUE(signtool::SignFile(reporter, options, &error)) << error;
    std::string argv = CrashWithReporter(dir_, reporter, record, 5000);
    ASSERT_FALSE(argv.empty());
    // The report path, then -attachment and the attachments in the order added.
    EXPECT_NE(argv.find(" Crash.txt|-attachment|" + dir_ + "/setup.log|"), std::string::npos) << argv;
    EXPECT_EQ(argv.rfind(dir_ + "/", 0), 0u) << argv;
}

// A PE file signed by the openssl tool over the ranges its security directory
// leaves (all but the checksum at NT + 88, the directory entry at NT + 152 and
// the table), whether or not bytes follow the table: those bytes are signed,
// so the file checks out as it is and fails once one of them changes.
TEST_F(Signatures, PeTablesNeedNotEndTheFileAndWhatFollowsIsSigned) {
    namespace sig = Corvane::Signature;
    // DOS header with e_lfanew 64, "PE\0\0", PE32 magic; the program's bytes
    // up to the table at 512.
    auto headers = [] {
        std::string bytes(512, 'b');
        std::fill(bytes.begin(), bytes.begin() + 312, '\0');
        bytes[0] = 'M', bytes[1] = 'Z', bytes[60] = 64, bytes[64] = 'P', bytes[65] = 'E';
        bytes[64 + 24] = 0x0b, bytes[64 + 25] = 0x01;
        bytes[64 + 88] = 0x11;  // a checksum, outside the signed ranges
        return bytes;
    };
    auto signedPe = [&](const std::string& name, const std::string& behind) {
        const std::string file = headers();
        const std::string content = file.substr(0, 152) + file.substr(156, 216 - 156) + file.substr(224) + behind;
        const std::string in = dir_ + "/" + name + ".content", der = dir_ + "/" + name + ".der";
        WriteText(in, content);
        ::Run("openssl cms -sign -binary -md sha256 -in " + in + " -signer " + g_pki + "/maker.pem -inkey " + g_pki +
            "/maker.key -outform DER -out " + der);
        const std::string signature = ReadText(der);
        const std::vector<std::uint8_t> entry = sig::EncodeEntry(sig::kEntrySignature, {signature.begin(), signature.end()});
        std::string out = file;
        const std::uint32_t offset = 512, size = static_cast<std::uint32_t>(entry.size());
        for (int i = 0; i < 4; ++i) {
            out[216 + i] = static_cast<char>((offset >> (8 * i)) & 0xff);
            out[220 + i] = static_cast<char>((size >> (8 * i)) & 0xff);
        }
        out.append(entry.begin(), entry.end());
        out += behind;
        const std::string path = dir_ + "/" + name + ".exe";
        WriteText(path, out, 0755);
        return path;
    };
    const std::string atEnd = signedPe("at-end", "");
    const std::string followed = signedPe("followed", std::string(100, 'z'));
    const std::string changed = signedPe("changed", std::string(100, 'z'));
    {
        std::fstream f(changed, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(-1, std::ios::end);
        f.put('y');
    }
    const std::string added = dir_ + "/added.exe";
    WriteText(added, ReadText(atEnd) + "more");
    // The signed data's set of digests names an algorithm nobody knows (the
    // signer's own stays SHA-256): refused, and nothing of the check is lost.
    std::string unknown = ReadText(atEnd);
    const std::string sha256Oid("\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01", 11);
    const std::size_t oid = unknown.find(sha256Oid, 512);
    ASSERT_NE(oid, std::string::npos);
    unknown[oid + 6] = 0x75;
    const std::string unknownDigest = dir_ + "/unknown-digest.exe";
    WriteText(unknownDigest, unknown);
    struct Case {
        std::string path;
        std::uint32_t status;
        std::uint32_t trust;
    };
    const Case cases[] = {
        {atEnd, SignatureResult::kTrusted, 0},
        {followed, SignatureResult::kTrusted, 0},
        {changed, SignatureResult::kTrustFailed, Process::kTrustBadDigest},
        {added, SignatureResult::kTrustFailed, Process::kTrustBadDigest},
        {unknownDigest, SignatureResult::kTrustFailed, Process::kTrustBadDigest},
    };
    for (const Case& c : cases) {
        const SignatureResult r = Process::VerifySignature(c.path.c_str());
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(static_cast<std::uint32_t>(r.trustResult), c.trust) << c.path;
    }
}
