/*
 * Calls print_job with a printer name, a content type, a copy count and a URL or bytes, then
 * checks what reached the printer, the error text and the log. Under the system names Linux and
 * Darwin, copies go through lp, either the real one from CUPS or a shell script in the bin sandbox
 * that ScopedPath puts on PATH. Under Windows they go to a FakeSpooler, and the Download fixture
 * adds a local HTTP server for pdf_url. The base fixture points LOCALAPPDATA at a sandbox and
 * looks there for leftover PDFs at the end, so a derived fixture that overrides SetUp or TearDown
 * has to call the base one too.
 */
#include "modules/print_engine/print_engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "cloud_server.h"
#include "modules/print_engine/print_engine_windows.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/system.h"
#include "printing_fixture.h"
#include "support/error_of.h"
#include "support/fake_spooler.h"
#include "support/log_capture.h"
#include "support/sandbox.h"
#include "support/system_name.h"
#include "util/text.h"

namespace {

namespace fs = std::filesystem;
using namespace printing_test;
using print_engine::print_job;
using print_engine::PrintError;
using testsupport::error_of;
using testsupport::FakeSpooler;

// Every test runs with its own temporary PDF folder and checks that it ends up empty.
class PrintEngine : public ::testing::Test {
  protected:
    // Selects the lp route by default; a derived fixture that wants another system sets the name
    // after calling this, or it would be overwritten.
    void SetUp() override {
        platform::set_env("LOCALAPPDATA", appdata.dir().string());
        system_name.set("Linux");
    }
    void TearDown() override {
        platform::unset_env("LOCALAPPDATA");
        // The message is built only when the check fails, so indexing element 0 is valid there:
        // the list then has at least one entry.
        EXPECT_TRUE(temp_pdfs().empty()) << "temporary PDF left behind: " << temp_pdfs()[0];
    }

    // Has to match the path the engine builds under LOCALAPPDATA. With a different path here the
    // leftover check would look in a folder that does not exist and pass without checking
    // anything.
    fs::path temp_pdf_dir() const { return appdata.dir() / "Orvantis" / "PrintAgent" / "tmp"; }
    // Uses the error_code forms, so a missing folder gives an empty list instead of an exception.
    // Tests that never write a PDF rely on this in TearDown.
    std::vector<std::string> temp_pdfs() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (fs::directory_iterator it(temp_pdf_dir(), ec), end; !ec && it != end; it.increment(ec))
            out.push_back(it->path().string());
        return out;
    }

    testsupport::Sandbox appdata;
    testsupport::Sandbox bin;  // stand-in programs
    testsupport::LogCapture log{"print_engine"};
    testsupport::SystemNameForTest system_name;
};

// Each row is refused before anything prints. An empty string counts the same as no value, a URL
// does not make up for missing bytes or the reverse, and type names are case-sensitive. The hex in
// the last error covers at most eight bytes: "abc" gives 616263, while "%PDX-1.4 and more" stops
// after "%PDX-1.4".
TEST_F(PrintEngine, ContentThatCannotBePrintedIsRefusedWithItsText) {
    struct Case {
        std::string type;
        std::optional<std::string> url, bytes;
        std::string error;
    } cases[] = {
        {"pdf_url", std::nullopt, "%PDF", "content_url requerido para tipo pdf_url"},
        {"pdf_url", "", std::nullopt, "content_url requerido para tipo pdf_url"},
        {"pdf_base64", "http://x/doc.pdf", std::nullopt,
         "raw_bytes requerido para tipo pdf_base64"},
        {"pdf_base64", std::nullopt, "", "raw_bytes requerido para tipo pdf_base64"},
        {"raw", std::nullopt, std::nullopt, "raw_bytes requerido para tipo raw/escpos"},
        {"escpos", "http://x", "", "raw_bytes requerido para tipo raw/escpos"},
        {"PDF_URL", "http://x", "x", "Tipo de contenido no soportado: PDF_URL"},
        {"", std::nullopt, std::nullopt, "Tipo de contenido no soportado: "},
        {"pdf_base64", std::nullopt, "abc",
         "El contenido no es un PDF válido (primeros bytes: 616263)"},
        {"pdf_base64", std::nullopt, "%PDX-1.4 and more",
         "El contenido no es un PDF válido (primeros bytes: 255044582d312e34)"},
    };
    // Only PrintError is caught, so an exception of another type escapes the loop and fails the
    // test.
    for (const auto& c : cases) {
        try {
            print_job("Caja", c.type, 1, c.url, c.bytes);
            ADD_FAILURE() << c.type << ": printed";
        } catch (const PrintError& e) {
            EXPECT_EQ(e.what(), c.error) << c.type;
        }
    }
    // Both pdf_url rows were refused, so this line can only be in the log if it is written before
    // the content is checked.
    EXPECT_TRUE(log.contains("INFO Imprimiendo en 'Caja' — tipo=pdf_url, copias=1"));
}

TEST_F(PrintEngine, RawAndPdfJobsReachTheQueueByteForByte) {
    CaptureQueue queue;
    // Without a usable queue the test ends before any job is sent; TearDown still runs its
    // leftover check.
    if (!queue.ready()) return;
    // The length is passed explicitly because the literal holds a NUL, at which a plain C string
    // would end. With the 256 byte values added below, raw is 17 + 256 = 273 bytes and covers any
    // byte that a text conversion on the way could alter.
    std::string raw("\x1b@Ticket 42\n\x00\xff\x1dV\x41\x00", 17);
    for (int b = 0; b < 256; ++b) raw += static_cast<char>(b);
    const std::string pdf = sample_pdf();

    print_job(queue.name(), "raw", 1, std::nullopt, raw);
    // The queue prints after lp has returned, so the test waits for a byte count. The captured
    // output accumulates over jobs, which is why the next check expects 2 * 273 = 546 bytes and
    // the last one all three documents in order.
    EXPECT_EQ(queue.wait_for_bytes(raw.size()), raw);
    // The URL is passed on purpose: for escpos the bytes are what prints, and the address is
    // ignored.
    print_job(queue.name(), "escpos", 1, "http://ignored.invalid/", raw);
    EXPECT_EQ(queue.wait_for_bytes(2 * raw.size()), raw + raw);
    print_job(queue.name(), "pdf_base64", 1, std::nullopt, pdf);
    EXPECT_EQ(queue.settled_bytes(), raw + raw + pdf);
    // Handed over on lp's standard input: no path that could be swapped reaches lp.
    EXPECT_TRUE(log.contains("DEBUG $ lp -d " + queue.name() + " -t job-" +
                             std::to_string(::getpid()) + "-"))
        << log.joined();
    // The temporary folder's path must not show up in the logged command either, which it would if
    // the file were passed to lp as an argument.
    EXPECT_FALSE(log.contains(temp_pdf_dir().string())) << log.joined();
}

TEST_F(PrintEngine, CopiesArePrintedOneByOne) {
    CaptureQueue queue;
    if (!queue.ready()) return;
    const std::string pdf = sample_pdf();
    print_job(queue.name(), "pdf_base64", 3, std::nullopt, pdf);
    EXPECT_EQ(queue.wait_for_bytes(3 * pdf.size()), pdf + pdf + pdf);
    print_job(queue.name(), "raw", 2, std::nullopt, "abc");
    EXPECT_EQ(queue.settled_bytes(), pdf + pdf + pdf + "abcabc");
    EXPECT_TRUE(
        log.contains("INFO Imprimiendo en '" + queue.name() + "' — tipo=pdf_base64, copias=3"));

    // No copies: nothing printed, but a PDF is still checked.
    print_job(queue.name(), "raw", 0, std::nullopt, "zzz");
    // The bytes are a valid PDF, so a negative count returns quietly; the next call has a count of
    // 0 and bad bytes, and still fails.
    print_job(queue.name(), "pdf_base64", -1, std::nullopt, pdf);
    EXPECT_EQ(error_of([&] { print_job(queue.name(), "pdf_base64", 0, std::nullopt, "abc"); }),
              "El contenido no es un PDF válido (primeros bytes: 616263)");
    EXPECT_EQ(queue.settled_bytes(), pdf + pdf + pdf + "abcabc");
}

// Each copy reaches CUPS held and is released only once the caller has heard of it: a run that
// ends in between leaves a held job that never prints, which a later release prints once.
TEST_F(PrintEngine, EachCopyIsHeldInCupsUntilTheCallerHasHeardOfIt) {
    CaptureQueue queue;
    if (!queue.ready()) return;
    std::vector<std::string> seen;
    print_engine::CopyEvents events;
    events.held = [&](const std::string& job) { seen.push_back("held " + job); };
    events.handed = [&] { seen.push_back("handed"); };
    print_job(queue.name(), "raw", 2, std::nullopt, "abc", events);
    ASSERT_EQ(seen.size(), 4u);
    // Two copies give four events in the order held, handed, held, handed, so indexes 0 and 2
    // carry the job ids and the entry after each is its hand-over.
    for (size_t i : {0, 2}) {
        EXPECT_EQ(seen[i].rfind("held " + queue.name() + "-", 0), 0u) << seen[i];
        EXPECT_EQ(seen[i + 1], "handed");
    }
    // Each copy is a CUPS job of its own with its own id, so one copy can be released without
    // touching the other.
    EXPECT_NE(seen[0], seen[2]);
    EXPECT_EQ(queue.wait_for_bytes(6), "abcabc");

    // The run ends as the copy's job is made known: nothing releases it.
    const std::string pdf = sample_pdf();
    std::string left;
    print_engine::CopyEvents killed;
    // Throwing from the callback stands for a run that stops between the creation of the held job
    // and its release. The exception has to leave print_job unchanged, and the job id is kept so
    // that it can be released further down.
    killed.held = [&](const std::string& job) {
        left = job;
        throw std::runtime_error("killed");
    };
    killed.handed = [] { ADD_FAILURE() << "a copy not released counted as handed"; };
    EXPECT_EQ(
        error_of([&] { print_job(queue.name(), "pdf_base64", 1, std::nullopt, pdf, killed); }),
        "killed");
    ASSERT_FALSE(left.empty());
    // A later job that prints shows that the queue is working, so the missing PDF is really held
    // and not just slow: 6 bytes from before plus "zz" make 8.
    print_job(queue.name(), "raw", 1, std::nullopt, "zz");
    EXPECT_EQ(queue.wait_for_bytes(8), "abcabczz");  // the later job printed, the held one not
    // The queue still counts the held job as work to do, so it is not idle although nothing is
    // printing.
    EXPECT_FALSE(queue.idle());

    print_engine::release_held_copy(left);
    EXPECT_EQ(queue.settled_bytes(), "abcabczz" + pdf);
    // Past holding, or gone: nothing to do, and nothing prints again.
    print_engine::release_held_copy(left);
    print_engine::release_held_copy(queue.name() + "-999999999");
    EXPECT_EQ(queue.settled_bytes(), "abcabczz" + pdf);

    // A scheduler that cannot be asked is an error, so that the caller keeps the copy held.
    platform::set_env("CUPS_SERVER", "127.0.0.1:9");
    const std::string error = error_of([&] { print_engine::release_held_copy(left); });
    platform::unset_env("CUPS_SERVER");
    // Only the start is compared, because the rest is lp's own message.
    EXPECT_EQ(error.rfind("No se pudo liberar el trabajo retenido " + left + ": lp: ", 0), 0u)
        << error;
}

TEST_F(PrintEngine, TheHeldJobIsReadFromLpsLineInAnyLanguage) {
    // This lp has two modes. With -i as first argument it records the job to release; otherwise it
    // reads its input to the end and prints the text from the file "out" as its answer. Reading
    // the input keeps the sender from writing into a closed pipe.
    write_script(
        bin.dir(), "lp",
        "d=$(dirname \"$0\")\n[ \"$1\" = -i ] && { echo \"$2\" >> \"$d/released\"; exit 0; }\n"
        "cat >/dev/null\ncat \"$d/out\"\n");
    ScopedPath path(bin.dir(), true);
    // The job is found by the queue name followed by a dash and a number, not by the words around
    // it. A queue name may itself end in a number, so "Caja-1" with job 14 reads as Caja-1-14. For
    // "Caja/dos" the part before the slash is the queue. A dash without a number is no job.
    const struct {
        std::string printer, out, held;
    } cases[] = {
        {"Caja", "request id is Caja-12 (1 file(s))\n", "Caja-12"},
        {"Caja", "la id solicitada es Caja-12 (1 archivo(s))\n", "Caja-12"},
        {"Caja-1", "request id is Caja-1-14 (0 file(s))\n", "Caja-1-14"},
        {"Caja/dos", "request id is Caja-13 (0 file(s))\n", "Caja-13"},  // an instance
        {"Caja", "Caja-\n", ""},
        {"Caja", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.printer + " " + c.out);
        bin.write("out", c.out);
        // The script appends to this file, so it is removed to start each case from zero; removing
        // a file that is not there is no error.
        fs::remove(bin.path("released"));
        for (const char* type : {"raw", "pdf_base64"}) {
            std::string held;
            print_engine::CopyEvents events;
            events.held = [&](const std::string& job) { held = job; };
            const std::string error =
                error_of([&] { print_job(c.printer, type, 1, std::nullopt, "%PDF-1.4", events); });
            // held stays empty when the callback is not called, which is what the rows without a
            // readable job id expect.
            EXPECT_EQ(held, c.held) << type;
            if (c.held.empty())
                EXPECT_EQ(error, "lp no dijo qué trabajo creó: " + util::trim(c.out)) << type;
            else
                EXPECT_EQ(error, "") << type;
        }
        // One release for raw and one for pdf_base64, so a readable id appears twice, as in
        // "Caja-12\nCaja-12\n". Without an id nothing may be released and the file is never
        // created.
        EXPECT_EQ(fs::exists(bin.path("released")) ? bin.read("released") : "",
                  c.held.empty() ? "" : c.held + "\n" + c.held + "\n");
    }
}

// A CUPS policy that refuses the owner the release of a held job must not stop the printer:
// the held job is cancelled and that printer's copies go unheld for the rest of the run.
TEST_F(PrintEngine, APrinterThatRefusesTheReleasePrintsUnheld) {
    // A release with -i is refused for any printer. Other runs append their arguments as one line
    // to "runs", and the line count becomes the job number, so the first job is Cerrada-1. The
    // instance after a slash is cut from the id, as CUPS names jobs after the queue.
    write_script(
        bin.dir(), "lp",
        "d=$(dirname \"$0\")\n"
        "[ \"$1\" = -i ] && { echo 'lp: Forbidden' >&2; exit 1; }\n"
        "cat >/dev/null\nprintf '%s ' \"$@\" >> \"$d/runs\"; echo >> \"$d/runs\"\n"
        "n=$(wc -l < \"$d/runs\")\nprintf 'request id is %s-%s (0 file(s))\\n' \"${2%%/*}\" $n\n");
    write_script(bin.dir(), "cancel", "echo \"$@\" >> \"$(dirname \"$0\")/cancelled\"\n");
    ScopedPath path(bin.dir(), true);
    std::vector<std::string> seen;
    print_engine::CopyEvents events;
    events.held = [&](const std::string& job) { seen.push_back("held " + job); };
    events.handed = [&] { seen.push_back("handed"); };
    print_job("Cerrada", "raw", 2, std::nullopt, "x", events);
    // The first copy is held, its release is refused, and an empty id tells the caller that no job
    // is held any more before that copy is handed over again unheld. The second copy is never
    // held, so it adds only "handed".
    EXPECT_EQ(seen, (std::vector<std::string>{"held Cerrada-1", "held ", "handed", "handed"}));
    EXPECT_EQ(bin.read("cancelled"), "Cerrada-1\n");
    // The refusal is remembered per queue in the process, not per call. Other tests in this
    // program that expect held copies therefore need printer names different from the ones refused
    // here.
    print_job("Cerrada", "pdf_base64", 1, std::nullopt, "%PDF-1.4");  // remembered for the run
    const std::string runs = bin.read("runs");
    // Two copies take three runs: the held job that gets cancelled, the same copy sent again, and
    // the second copy. The space before each line end comes from the script's printf format.
    const std::string first_three =
        "-d Cerrada -o raw -H hold - \n-d Cerrada -o raw - \n-d Cerrada -o raw - \n";
    EXPECT_EQ(runs.substr(0, first_three.size()), first_three);
    // substr throws when its start lies past the end; the min keeps a short log a readable failure
    // instead of an exception.
    const std::string pdf_run = runs.substr(std::min(first_three.size(), runs.size()));
    EXPECT_EQ(pdf_run.rfind("-d Cerrada -t job-", 0), 0u) << runs;
    EXPECT_EQ(pdf_run.find("-H hold"), std::string::npos) << runs;
    EXPECT_TRUE(
        log.contains("WARNING CUPS no deja liberar el trabajo retenido Cerrada-1 (lp: "
                     "Forbidden); se cancela, y las copias de 'Cerrada' se envían sin "
                     "retener"))
        << log.joined();
    // Another printer still holds its copies.
    print_job("Abierta", "raw", 1, std::nullopt, "x");
    EXPECT_NE(bin.read("runs").find("-d Abierta -o raw -H hold -"), std::string::npos);

    // An instance is its queue: refused under either name, both go unheld after one refusal.
    const std::string runs_before = bin.read("runs"), cancelled_before = bin.read("cancelled");
    print_job("Cerrada/dos", "raw", 1, std::nullopt, "x");
    // Two copies again take three runs, one held and two unheld. The refusal was met under
    // "Otra/dos" but also counts for plain "Otra", whose single copy then takes one unheld run.
    print_job("Otra/dos", "raw", 2, std::nullopt, "x");
    print_job("Otra", "raw", 1, std::nullopt, "x");
    EXPECT_EQ(bin.read("runs").substr(runs_before.size()),
              "-d Cerrada/dos -o raw - \n-d Otra/dos -o raw -H hold - \n-d Otra/dos -o raw - \n"
              "-d Otra/dos -o raw - \n-d Otra -o raw - \n");
    const std::string cancelled = bin.read("cancelled").substr(cancelled_before.size());
    EXPECT_EQ(cancelled.rfind("Otra-", 0), 0u) << cancelled;
    // One line means one cancelled job: only the first copy for "Otra/dos" was ever held in these
    // calls.
    EXPECT_EQ(std::count(cancelled.begin(), cancelled.end(), '\n'), 1) << cancelled;
}

// The two kinds of job report a failing lp differently. Raw data keeps lp's error output as it is,
// with its line end, and leaves out the exit code; a PDF gives the exit code and trims the text.
TEST_F(PrintEngine, LpFailuresKeepOrTrimTheErrorOutput) {
    write_lp(bin.dir(), "cat >/dev/null\nprintf 'lp: impresora apagada\\n' >&2\nexit 2\n");
    ScopedPath path(bin.dir(), true);
    for (const std::string system : {"Linux", "Darwin"}) {  // the two run the same commands
        system_name.set(system);
        EXPECT_EQ(error_of([] { print_job("Caja", "raw", 1, std::nullopt, "x"); }),
                  "lp error: lp: impresora apagada\n");
        EXPECT_EQ(error_of([] { print_job("Caja", "pdf_base64", 1, std::nullopt, "%PDF-1.4"); }),
                  "Comando falló (2): lp: impresora apagada");
    }
}

// The same two error forms with the real lp. Its wording after the prefix can vary, so only the
// prefix and the presence or absence of the final line end are checked.
TEST_F(PrintEngine, RealLpRefusesAnUnknownPrinter) {
    if (!require_cups()) return;
    const std::string raw =
        error_of([] { print_job("No_Existe_Orvantis", "raw", 1, std::nullopt, "x"); });
    EXPECT_EQ(raw.rfind("lp error: lp: ", 0), 0u) << raw;
    EXPECT_EQ(raw.back(), '\n');
    const std::string pdf = error_of(
        [] { print_job("No_Existe_Orvantis", "pdf_base64", 1, std::nullopt, sample_pdf()); });
    EXPECT_EQ(pdf.rfind("Comando falló (1): lp: ", 0), 0u) << pdf;
    EXPECT_NE(pdf.back(), '\n');
}

TEST_F(PrintEngine, PrinterNameReachesLpAsOneArgument) {
    // Records its arguments and its input, NUL-separated.
    write_lp(bin.dir(),
             "d=$(dirname \"$0\")\nprintf '%s\\0' \"$@\" > \"$d/args\"\ncat > \"$d/stdin\"\n");
    ScopedPath path(bin.dir(), true);
    // Names that a shell would split, expand or run, and names that look like options. They must
    // arrive as the one value after -d; "ñ\\n" is a backslash followed by the letter n, not a line
    // break.
    for (const std::string name :
         {"Caja 1", "it's \"x\"", "$(touch pwned)", "-o raw", "`id`; rm -rf ~", "--", "ñ\\n"}) {
        print_job(name, "raw", 1, std::nullopt, std::string("\0raw\xff", 5));
        EXPECT_EQ(split_nul(bin.read("args")),
                  (std::vector<std::string>{"-d", name, "-o", "raw", "-H", "hold", "-"}));
        EXPECT_EQ(bin.read("stdin"), std::string("\0raw\xff", 5));

        // The document on standard input, titled with its file's name as lp would title it.
        print_job(name, "pdf_base64", 1, std::nullopt, "%PDF-1.7");
        const auto args = split_nul(bin.read("args"));
        // An assertion that stops the test, because the checks below index args up to 3 and take a
        // range from 4.
        ASSERT_EQ(args.size(), 7u) << name;
        EXPECT_EQ(args[0], "-d");
        EXPECT_EQ(args[1], name);
        EXPECT_EQ(args[2], "-t");
        EXPECT_EQ(args[3].rfind("job-" + std::to_string(::getpid()) + "-", 0), 0u) << args[3];
        EXPECT_EQ(fs::path(args[3]).extension(), ".pdf");
        EXPECT_EQ((std::vector<std::string>(args.begin() + 4, args.end())),
                  (std::vector<std::string>{"-H", "hold", "-"}));
        EXPECT_EQ(bin.read("stdin"), "%PDF-1.7");
    }
    // Would exist in the working directory if the name "$(touch pwned)" had ever gone through a
    // shell.
    EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(PrintEngine, OddPrinterNamesFailWithoutHarm) {
    if (!require_cups()) return;
    // The long name exceeds what Linux accepts as a single program argument (128 KiB), so the
    // failure comes from starting lp, not from lp itself. "%PDF" is enough to pass the content
    // check, so the PDF calls fail because of the name.
    for (const std::string& name : std::vector<std::string>{"", std::string(300000, 'A'), "-"}) {
        EXPECT_NE(error_of([&] { print_job(name, "raw", 1, std::nullopt, "x"); }), "");
        EXPECT_NE(error_of([&] { print_job(name, "pdf_base64", 2, std::nullopt, "%PDF"); }), "");
    }
}

TEST_F(PrintEngine, NameThatTheSystemCannotCarryFailsTheJobBeforeAnythingPrints) {
    // Records every run: a name cut at its NUL would print on the queue "Caja".
    write_lp(bin.dir(), "d=$(dirname \"$0\")\nprintf '%s\\0' \"$@\" >> \"$d/runs\"\n");
    ScopedPath path(bin.dir(), true);
    // The part before the NUL is quoted in the error, and is empty when the NUL comes first. In
    // the last row each of the two invalid bytes becomes one replacement character, the three
    // bytes ef bf bd, so the message itself stays valid UTF-8.
    const struct {
        std::string name, error;
    } cases[] = {
        {std::string("Caja\0Cocina", 11),
         "Nombre de impresora no válido: contiene un carácter nulo tras 'Caja' (impresora no "
         "encontrada)"},
        {std::string("\0", 1),
         "Nombre de impresora no válido: contiene un carácter nulo tras '' (impresora no "
         "encontrada)"},
        {"Caja\xff\xfe",
         "Nombre de impresora no válido: no es texto UTF-8 (Caja\xef\xbf\xbd\xef\xbf\xbd) "
         "(impresora no encontrada)"},
    };
    for (const auto& c : cases) {
        for (const char* type : {"raw", "escpos", "pdf_base64"}) {
            EXPECT_EQ(error_of([&] { print_job(c.name, type, 1, std::nullopt, "%PDF-1.4"); }),
                      c.error)
                << type;
        }
    }
    // The script creates this file on its first run, so its absence shows that no type got as far
    // as starting lp.
    EXPECT_FALSE(fs::exists(bin.path("runs"))) << "lp ran";
}

TEST_F(PrintEngine, MissingLpFailsWithTheProcessError) {
    ScopedPath path(bin.dir(), false);  // nothing on PATH
    // The error of the process layer comes through as it is, without the prefixes "lp error:" or
    // "Comando falló" that a failing lp gets.
    EXPECT_EQ(error_of([] { print_job("Caja", "raw", 1, std::nullopt, "x"); }),
              "Programa no encontrado: lp");
    EXPECT_EQ(error_of([] { print_job("Caja", "pdf_base64", 2, std::nullopt, "%PDF-1.4"); }),
              "Programa no encontrado: lp");
}

TEST_F(PrintEngine, SecondCopyFailingStopsTheCopies) {
    // Succeeds once, then fails: the third copy is never tried.
    write_lp(bin.dir(),
             "d=$(dirname \"$0\")\necho x >> \"$d/runs\"\n"
             "[ $(wc -l < \"$d/runs\") -ge 2 ] && { echo 'sin papel' >&2; exit 1; }\n");
    ScopedPath path(bin.dir(), true);
    EXPECT_EQ(error_of([] { print_job("Caja", "pdf_base64", 3, std::nullopt, "%PDF-1.4"); }),
              "Comando falló (1): sin papel");
    EXPECT_EQ(bin.read("runs"), "x\nx\n");
}

// lp that hangs: the raw copy is stopped after 30 s, a file copy after 60 s.
TEST_F(PrintEngine, HangingLpIsKilledAfterItsAllowance) {
    // exec replaces the shell by sleep under the same process id, so the number in "pid" is the
    // process that has to be stopped and not a parent of it.
    write_lp(bin.dir(), "echo $$ > \"$(dirname \"$0\")/pid\"\nexec sleep 600\n");
    ScopedPath path(bin.dir(), true);
    struct Case {
        std::string type, content, error;
        std::chrono::seconds allowance;
    } cases[] = {
        {"raw", "x", "El programa 'lp' no terminó en 30 s y fue detenido", 30s},
        {"pdf_base64", "%PDF-1.4", "El programa 'lp' no terminó en 60 s y fue detenido", 60s},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(error_of([&] { print_job("Caja", c.type, 2, std::nullopt, c.content); }),
                  c.error);
        // Only a lower bound, so that a slow machine does not fail the test. The two cases
        // together take at least 30 + 60 = 90 seconds.
        EXPECT_GE(std::chrono::steady_clock::now() - start, c.allowance) << c.type;
        EXPECT_TRUE(wait_until([&] { return process_ended(std::stoi(bin.read("pid"))); }, 10s))
            << c.type << ": lp still runs";
    }
}

TEST_F(PrintEngine, TemporaryPdfIsOwnerOnlyAndGoneAfterwards) {
    // stat -L follows /dev/stdin to the file behind it, so the recorded mode is that of the
    // temporary PDF while lp is reading it.
    write_lp(bin.dir(),
             "d=$(dirname \"$0\")\nstat -L -c '%a' /dev/stdin > \"$d/mode\"\n"
             "cat > \"$d/seen\"\n");
    ScopedPath path(bin.dir(), true);
    const std::string pdf = sample_pdf();
    print_job("Caja", "pdf_base64", 1, std::nullopt, pdf);
    EXPECT_EQ(bin.read("mode"), "600\n");
    EXPECT_EQ(bin.read("seen"), pdf);
    EXPECT_TRUE(fs::is_directory(temp_pdf_dir()));  // the folder stays, the file does not

    // Without LOCALAPPDATA the folder lies in the user's own folder of the system's temporary
    // directory, every level made owner-only.
    platform::unset_env("LOCALAPPDATA");
    testsupport::Sandbox tmp;
    platform::set_env("TMPDIR", tmp.dir().string());
    print_job("Caja", "pdf_base64", 1, std::nullopt, pdf);
    platform::unset_env("TMPDIR");
    const fs::path own = tmp.dir() / ("orvantis-" + std::to_string(::geteuid()));
    EXPECT_TRUE(fs::is_directory(own / "Orvantis" / "PrintAgent" / "tmp"));
    // TearDown only looks below the appdata sandbox, so this second folder has to be checked for
    // leftovers here.
    EXPECT_TRUE(fs::is_empty(own / "Orvantis" / "PrintAgent" / "tmp"));
    // Masked to the permission bits, each level must be exactly 0700. An open parent folder would
    // let another user rename or replace the levels below it.
    for (const fs::path& level : {own, own / "Orvantis", own / "Orvantis" / "PrintAgent",
                                  own / "Orvantis" / "PrintAgent" / "tmp"})
        EXPECT_EQ(fs::status(level).permissions() & fs::perms::all, fs::perms::owner_all) << level;
}

TEST_F(PrintEngine, UnusableTemporaryFolderIsAnError) {
    // A plain file with the name of the first folder makes it impossible to create the folders
    // below. The content "%PDF" passes the content check, so the error comes from the folder.
    appdata.write("Orvantis", "a file where the folder should be");
    EXPECT_NE(error_of([] { print_job("Caja", "pdf_base64", 1, std::nullopt, "%PDF"); }), "");
    fs::remove(appdata.path("Orvantis"));
}

class WindowsRoute : public PrintEngine {
  protected:
    void SetUp() override {
        PrintEngine::SetUp();
        system_name.set("Windows");
        spooler->add_printer("EPSON Caja");
    }
    // Has to be declared before seams, whose initializer uses it. Members are destroyed in reverse
    // order, so the seams are gone before the fixture drops its own reference to the spooler.
    std::shared_ptr<FakeSpooler> spooler = std::make_shared<FakeSpooler>();
    print_engine::ScopedSeamsForTesting seams{{spooler, nullptr}};
};

// The order of the Windows spooler calls for one raw document. The failure test below also uses
// the position in this list as the number of calls made before the failing one.
const std::vector<std::string> ONE_DOCUMENT = {
    "OpenPrinter",    "StartDocPrinter", "StartPagePrinter", "WritePrinter",
    "EndPagePrinter", "EndDocPrinter",   "ClosePrinter"};

TEST_F(WindowsRoute, EachRawCopyIsOneRawDocumentOnItsOwnHandle) {
    const std::string bytes("\x1b@hola\x00\xff\x1dV\x41\x00", 12);
    print_job("EPSON Caja", "raw", 2, std::nullopt, bytes);
    print_job("EPSON Caja", "escpos", 1, std::nullopt, bytes);
    std::vector<std::string> expected;
    // Two raw copies and one escpos copy give three full sequences, 21 calls, with no handle
    // shared between copies.
    for (int i = 0; i < 3; ++i)
        expected.insert(expected.end(), ONE_DOCUMENT.begin(), ONE_DOCUMENT.end());
    EXPECT_EQ(spooler->call_names(), expected);
    const auto docs = spooler->documents();
    ASSERT_EQ(docs.size(), 3u);
    for (const auto& d : docs) {
        EXPECT_EQ(d.printer, "EPSON Caja");
        EXPECT_EQ(d.name, "OrvantisJob");
        EXPECT_EQ(d.datatype, "RAW");
        EXPECT_EQ(d.data, bytes);
    }
}

TEST_F(WindowsRoute, FailingCallEndsTheDocumentAndStillClosesThePrinter) {
    // Covers indexes 0 to 5 and leaves out ClosePrinter. With failing = 2 the expected calls are
    // OpenPrinter, StartDocPrinter, StartPagePrinter and then ClosePrinter; with failing = 0 it is
    // OpenPrinter alone.
    for (size_t failing = 0; failing + 1 < ONE_DOCUMENT.size(); ++failing) {
        const std::string call = ONE_DOCUMENT[failing];
        // The recorded calls pile up over the rounds, so they are cleared before each one is
        // compared.
        spooler->clear_calls();
        spooler->fail_next(call);
        EXPECT_EQ(error_of([] { print_job("EPSON Caja", "raw", 3, std::nullopt, "abc"); }),
                  call + " falló (error Windows 5): Acceso denegado");
        // The calls up to the failing one, then the close (nothing to close when the open
        // failed); no later copy.
        std::vector<std::string> expected(ONE_DOCUMENT.begin(), ONE_DOCUMENT.begin() + failing + 1);
        if (failing > 0) expected.push_back("ClosePrinter");
        EXPECT_EQ(spooler->call_names(), expected) << call;
        EXPECT_EQ(spooler->open_handles(), 0) << call;
    }
    // Even the round that fails at EndDocPrinter, after the data was written, leaves no finished
    // document.
    EXPECT_TRUE(spooler->documents().empty());
}

TEST_F(WindowsRoute, SecondCopyFailingLeavesTheFirstPrinted) {
    // The failure skips one call and hits the next, so the first copy goes through and the second
    // fails. That makes 7 calls for the first copy and 4 for the second: open, start document, the
    // failing start page, close.
    spooler->fail_next("StartPagePrinter", "", 1);
    EXPECT_EQ(error_of([] { print_job("EPSON Caja", "raw", 3, std::nullopt, "abc"); }),
              "StartPagePrinter falló (error Windows 5): Acceso denegado");
    EXPECT_EQ(spooler->documents().size(), 1u);
    EXPECT_EQ(spooler->call_names().size(), ONE_DOCUMENT.size() + 4);
    EXPECT_EQ(spooler->open_handles(), 0);
}

TEST_F(WindowsRoute, NameCutAtItsNulNeverReachesTheSpooler) {
    const std::string name("EPSON Caja\0Oficina", 18);
    EXPECT_EQ(error_of([&] { print_job(name, "raw", 1, std::nullopt, "x"); }),
              "Nombre de impresora no válido: contiene un carácter nulo tras 'EPSON Caja' "
              "(impresora no encontrada)");
    EXPECT_TRUE(spooler->calls().empty());
}

TEST_F(WindowsRoute, UnknownPrinterFailsAtOpen) {
    EXPECT_EQ(error_of([] { print_job("No existe", "raw", 1, std::nullopt, "abc"); }),
              "OpenPrinter falló (error Windows 1801): El nombre de impresora no es válido");
}

TEST_F(WindowsRoute, PdfGoesToTheRendererAndItsFileIsRemoved) {
    // Whatever the renderer of this build does with it, the file does not outlive the call
    // (the fixture checks); a non-PDF never reaches the renderer.
    try {
        print_job("EPSON Caja", "pdf_base64", 2, std::nullopt, sample_pdf());
    } catch (const std::exception&) {
    }
    EXPECT_EQ(error_of([] { print_job("EPSON Caja", "pdf_base64", 1, std::nullopt, "GIF89a"); }),
              "El contenido no es un PDF válido (primeros bytes: 474946383961)");
}

class Download : public PrintEngine {
  protected:
    void SetUp() override {
        PrintEngine::SetUp();
        cloud.start();
        // Appends, so several copies end up one after the other in "printed". The script only
        // takes effect once a test puts bin on PATH with ScopedPath.
        write_lp(bin.dir(), "d=$(dirname \"$0\")\ncat >> \"$d/printed\"\n");
    }
    // Also runs when a test has already stopped the server itself or has failed halfway, so the
    // token variable cannot leak into the next test. The base check comes last.
    void TearDown() override {
        cloud.stop();
        platform::unset_env("ORVANTIS_AGENT_TOKEN");
        PrintEngine::TearDown();
    }
    // Returns an empty string when lp never ran, so a test can compare with "" instead of looking
    // for the file.
    std::string printed() const {
        return fs::exists(bin.path("printed")) ? bin.read("printed") : "";
    }

    devcloud::CloudServer cloud;
};

TEST_F(Download, DocumentIsFetchedWithTheAgentsUserAgentAndPrinted) {
    ScopedPath path(bin.dir(), true);
    const std::string pdf = sample_pdf();
    cloud.put_file("doc.pdf", pdf, "application/pdf");
    // The address passed to print_job is not that of the file, so the document only arrives if the
    // redirect is followed.
    cloud.on("GET", "/go/.*", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(cloud.file_url("doc.pdf"));
    });
    print_job("Caja", "pdf_url", 2, cloud.base_url() + "/go/1", "ignored bytes");
    EXPECT_EQ(printed(), pdf + pdf);
    const auto reqs = cloud.requests("GET", "/files/doc.pdf");
    ASSERT_EQ(reqs.size(), 1u);  // downloaded once for every copy
    EXPECT_EQ(reqs[0].headers.at("user-agent"), "OrvantisAgent/1.0");
    EXPECT_TRUE(log.contains("DEBUG Descargando: " + cloud.base_url() + "/go/1"));
    EXPECT_TRUE(log.contains("DEBUG Descargado: " + std::to_string(pdf.size()) + " bytes"));
}

TEST_F(Download, RefusedOrEmptyDownloadsFail) {
    ScopedPath path(bin.dir(), true);
    cloud.on("GET", "/status/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
        // Takes the number after the last slash as the response status, so "/status/404" answers
        // 404. The HTML body is there to show that an error page is never printed.
        res.status = std::stoi(req.path.substr(req.path.rfind('/') + 1));
        res.set_content("<html>not the document</html>", "text/html");
    });
    cloud.on("GET", "/empty", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("", "application/pdf");
    });
    struct Case {
        std::string path, error;
    } cases[] = {
        {"/status/404", "Descarga fallida: HTTP 404 Not Found"},
        {"/status/500", "Descarga fallida: HTTP 500 Internal Server Error"},
        {"/status/403", "Descarga fallida: HTTP 403 Forbidden"},
        {"/empty", "El contenido no es un PDF válido (primeros bytes: )"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of([&] { print_job("Caja", "pdf_url", 1, cloud.base_url() + c.path); }),
                  c.error);
    EXPECT_EQ(printed(), "");
}

TEST_F(Download, EndlessRedirectsAndUnreachableServersFail) {
    ScopedPath path(bin.dir(), true);
    const std::string token = "tok-secreto-77";
    platform::set_env("ORVANTIS_AGENT_TOKEN", token);
    cloud.on("GET", "/loop", [](const httplib::Request& req, httplib::Response& res) {
        // The first redirect repeats the token as a bare query without the name "t", so it appears
        // in the addresses in more than one form. Neither the error nor the log may contain it.
        res.set_redirect("/loop?" + req.get_param_value("t"));
    });
    const std::string loop =
        error_of([&] { print_job("Caja", "pdf_url", 1, cloud.base_url() + "/loop?t=" + token); });
    EXPECT_NE(loop.find("redirect"), std::string::npos) << loop;
    EXPECT_EQ(loop.find(token), std::string::npos) << loop;
    EXPECT_FALSE(log.contains(token)) << log.joined();

    // Read while the server runs, because the address is needed after it has stopped and nothing
    // listens there any more.
    const int port = cloud.port();
    cloud.stop();
    const std::string down = error_of([&] {
        print_job("Caja", "pdf_url", 1, "http://127.0.0.1:" + std::to_string(port) + "/x.pdf");
    });
    EXPECT_NE(down, "");
    EXPECT_EQ(printed(), "");
}

TEST_F(Download, ADocumentOnThisComputerIsAPermanentFailureWhenRefused) {
    ScopedPath path(bin.dir(), true);
    cloud.put_file("doc.pdf", "%PDF-1.4 local", "application/pdf");
    // This switch applies to the whole process. error_of catches the exception, so the line that
    // turns it off is reached even though the download fails, and the call further down can use
    // the same address.
    print_engine::refuse_local_documents(true);
    const std::string error =
        error_of([&] { print_job("Caja", "pdf_url", 1, cloud.file_url("doc.pdf")); });
    print_engine::refuse_local_documents(false);
    EXPECT_EQ(error.rfind("Dirección no permitida: 127.0.0.1 es de este equipo o de su red local "
                          "(permission denied) (GET ",
                          0),
              0u)
        << error;
    EXPECT_EQ(printed(), "");
    EXPECT_NO_THROW(print_job("Caja", "pdf_url", 1, cloud.file_url("doc.pdf")));
    // A single copy of the content shows that the refused call added nothing.
    EXPECT_EQ(printed(), "%PDF-1.4 local");
}

TEST_F(Download, EndlessBodyStopsAtTheDocumentLimit) {
    ScopedPath path(bin.dir(), true);
    cloud.on("GET", "/endless", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/pdf", [](size_t, httplib::DataSink& sink) {
            // 4 + 65532 = 65536 bytes per piece, so the limit of 268435456 bytes is reached after
            // 4096 pieces. The body starts with "%PDF" so that its size is the reason for the
            // refusal, not its content.
            static const std::string piece = "%PDF" + std::string(65532, ' ');
            // The provider never signals an end, so the response only stops when the client closes
            // the connection and the write fails.
            return sink.write(piece.data(), piece.size());
        });
    });
    const std::string error =
        error_of([&] { print_job("Caja", "pdf_url", 1, cloud.base_url() + "/endless"); });
    EXPECT_EQ(error.rfind("Respuesta demasiado grande (más de 268435456 bytes)", 0), 0u) << error;
    EXPECT_EQ(printed(), "");
}

}  // namespace
