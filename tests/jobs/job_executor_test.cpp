// One job from its record to its reported outcome: fields, attempts, reports, notifications.
#include "jobs_fixture.h"
#include "modules/print_engine/print_engine.h"
#include "support/wait.h"
#include "util/text.h"

namespace jobs_test {
namespace {

using print_engine::PrintError;

// Keeps the order of the input, so comparing the result with a whole vector checks the sequence
// and the number of matching lines, not just their presence. The match is a plain, case-sensitive
// substring search.
std::vector<std::string> lines_from(const std::vector<std::string>& lines,
                                    const std::string& text) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
}

using JobExecutorTest = JobsTest;

// Whether a job is retried hangs on the wording of its error alone, so rewording a message in the
// engine or the executor can turn one attempt into three or the reverse. The rows fix both sides
// of that line.
TEST(JobClassification, PermanentKeywordsAnywhereInTheLowerCasedText) {
    // A false row must contain a permanent keyword, in Spanish or English and in any case. A true
    // row contains none: the two "requerido" messages and the unsupported type describe jobs that
    // cannot succeed later, yet they count as transient, and so does an empty text.
    const struct {
        const char* text;
        bool transient;
    } cases[] = {
        {"El contenido no es un PDF válido (primeros bytes: 3c68746d6c3e)", false},
        {"EL CONTENIDO NO ES UN PDF VÁLIDO", false},  // accented capital
        {"file is Not A Valid PDF", false},
        {"Invalid Content in job", false},
        {"Impresora NO ENCONTRADA", false},
        {"HTTP 404: NOT FOUND", false},
        {"lp: The printer or class does not exist.", false},
        {"open(/dev/usb/lp0): Permission Denied", false},
        {"raw_bytes requerido para tipo pdf_base64", true},
        {"content_url requerido para tipo pdf_url", true},
        {"Tipo de contenido no soportado: fax", true},
        {"lp: printer busy", true},
        {"", true},
        {"no encontr", true},  // a keyword cut short is no keyword
    };
    for (const auto& c : cases) {
        // The classifier takes an exception, so each text is wrapped in a plain
        // std::runtime_error. The text is streamed after the check to name the failing row.
        EXPECT_EQ(job_poller::internal::_is_transient_error(std::runtime_error(c.text)),
                  c.transient)
            << c.text;
    }
}

TEST_F(JobExecutorTest, TransientErrorsGiveThreeAttemptsTwoAndFiveSecondsApart) {
    const auto P = name("Caja");
    const std::string error = "raw_bytes requerido para tipo pdf_base64";
    // The lambda holds error by reference and runs while the poll's work is going on. The text is
    // a local of the whole test, so it is still there for each of the three attempts.
    printer->set_behaviour([&](const PrintCall&) { throw PrintError(error); });
    // The counter is compared as a difference, so whatever earlier tests added to it does not
    // matter.
    const auto printed_before = job_poller::get_jobs_printed();
    const auto id = add({{"printer", P}});

    poll();
    ASSERT_TRUE(idle());

    const auto calls = printer->calls();
    ASSERT_EQ(calls.size(), 3u);
    // Each pause runs from the end of one attempt to the start of the next, so the time an attempt
    // takes is not part of it. Only a lower limit is checked, since a busy machine may start the
    // next attempt late.
    EXPECT_GE(calls[1].start - calls[0].end, nominal(2));
    EXPECT_GE(calls[2].start - calls[1].end, nominal(5));
    const std::string job = "[" + P + "] Job #" + std::to_string(id);
    EXPECT_TRUE(
        log.contains("WARNING " + job + " falló (intento 1/3), reintentando en 2s: " + error))
        << log.joined();
    EXPECT_TRUE(
        log.contains("WARNING " + job + " falló (intento 2/3), reintentando en 5s: " + error));
    // The third failure is logged as an error with its own wording and no further wait. Attempts 1
    // and 2 are warnings that name the pause to come.
    EXPECT_TRUE(log.contains("ERROR " + job + " — Reintentos agotados (3): " + error));
    // Comparing the whole list shows that the two failed attempts before the last sent nothing to
    // the cloud: one job gives one outcome, carrying the engine's text unchanged.
    EXPECT_EQ(reports(), (std::vector<json>{{id, "error", error}}));
    // The record has no title, so the notification falls back to "Job #" and the id.
    EXPECT_EQ(notes->all(), (std::vector<Notification>{
                                {"Error de impresión ✗", "'Job #" + std::to_string(id) +
                                                             "' falló en " + P + "\n" + error}}));
    EXPECT_EQ(job_poller::get_jobs_printed(), printed_before);
}

TEST_F(JobExecutorTest, PermanentErrorEndsTheJobAfterOneAttempt) {
    const auto P = name("Caja");
    const std::string error = "El contenido no es un PDF válido (primeros bytes: 3c68746d6c3e)";
    // The fake throws this text without looking at the content. The job ends after one attempt
    // because the message contains "no es un pdf válido", not because anything here inspected the
    // bytes.
    printer->set_behaviour([&](const PrintCall&) { throw PrintError(error); });
    const auto id = add({{"printer", P}, {"content", "PGh0bWw+"}, {"title", "Factura"}});

    poll();
    ASSERT_TRUE(idle());

    EXPECT_EQ(printer->calls().size(), 1u);
    EXPECT_TRUE(log.contains("ERROR [" + P + "] Job #" + std::to_string(id) +
                             " — Error permanente: " + error))
        << log.joined();
    EXPECT_FALSE(log.contains("reintentando en"));
    EXPECT_EQ(reports(), (std::vector<json>{{id, "error", error}}));
    ASSERT_EQ(notes->all().size(), 1u);
    // A title in the record takes the place of "Job #" and the id in the notification. The log
    // line checked above goes on using the id.
    EXPECT_EQ(notes->all()[0].message, "'Factura' falló en " + P + "\n" + error);
}

// The print engine's own refusal of a name that no printer can have is permanent: one
// attempt, one error report, not three tries.
TEST_F(JobExecutorTest, APrinterNameWithANulFailsOnceThroughTheRealEngine) {
    // The fake still records the call, then lets the real engine run and throw, so the error that
    // reaches the executor is the engine's own text and not one made up here.
    printer->set_behaviour([](const PrintCall& c) {
        print_engine::print_job(c.printer, c.content_type, c.copies, c.content_url, c.raw_bytes);
    });
    // The null character is added as a one-character std::string because a C string literal would
    // be cut off at it, and "Cocina" would never become part of the name.
    const std::string P = name("Caja") + std::string(1, '\0') + "Cocina";
    const auto id = add({{"printer", P}, {"content_type", "raw"}, {"content", "aGk="}});

    poll();
    ASSERT_TRUE(idle());

    EXPECT_EQ(printer->calls().size(), 1u);
    EXPECT_FALSE(log.contains("reintentando en")) << log.joined();
    // The message quotes the name only up to the null character. Its ending "no encontrada" is
    // what makes it permanent for the classifier; without those words the job would be tried three
    // times.
    const std::string error = "Nombre de impresora no válido: contiene un carácter nulo tras '" +
                              name("Caja") + "' (impresora no encontrada)";
    EXPECT_EQ(reports(), (std::vector<json>{{id, "error", error}}));
}

TEST_F(JobExecutorTest, ASecondAttemptThatPrintsIsNamedInTheLog) {
    const auto P = name("Caja");
    int calls = 0;
    printer->set_behaviour([&](const PrintCall&) {
        // Only the first call throws, and its text has no permanent keyword, so the executor comes
        // back for a second attempt, which returns normally and counts as printed.
        if (++calls == 1) throw PrintError("lp: printer busy");
    });
    const auto printed_before = job_poller::get_jobs_printed();
    const auto id = add({{"printer", P}, {"content_type", "raw"}, {"content", "SG9sYQ=="}});

    poll();
    ASSERT_TRUE(idle());

    // The attempt number is added from the second attempt on. A job printed at the first attempt
    // is logged as "impreso" with nothing after it, as the next test's exact line shows.
    EXPECT_TRUE(
        log.contains("INFO [" + P + "] Job #" + std::to_string(id) + " impreso (intento 2)"))
        << log.joined();
    // Two attempts add one to the counter: it counts printed jobs, not calls to the printer.
    EXPECT_EQ(job_poller::get_jobs_printed(), printed_before + 1);
    EXPECT_EQ(reports(), (std::vector<json>{{id, "done", nullptr}}));
    EXPECT_EQ(notes->all().size(), 1u);
}

TEST_F(JobExecutorTest, FiveFailedDoneReportsStillCountAndNotifyOnceThenOnlyTheReportRepeats) {
    const auto P = name("Caja");
    devcloud::Fault refuse;
    refuse.status = 500;
    // No limit on the number of uses is set, so the fault refuses each done report until
    // clear_faults() is called further down.
    cloud.set_fault("POST", "/api/v1/printjobs/[0-9]+/done", refuse);
    const auto printed_before = job_poller::get_jobs_printed();
    const auto id = add({{"printer", P}, {"content_type", "raw"}, {"content", "SG9sYQ=="}});
    const std::string job = "Job #" + std::to_string(id);

    poll();
    ASSERT_TRUE(idle());

    const auto lines = log.lines();
    std::vector<std::string> expected;
    for (int t = 1; t <= 5; ++t)
        expected.push_back("WARNING " + job + ": report_done falló, reintentando (" +
                           std::to_string(t) + "/5)...");
    // Pushed last to have a fixed place, expected[5], behind the five warnings at 0 to 4. Its
    // place in this vector is not its place in the log, where it comes first.
    expected.push_back("INFO [" + P + "] " + job + " impreso");
    // The colon after the id picks out the report warnings, because the printed line has a space
    // there. The last element of expected is left out for the same reason.
    EXPECT_EQ(lines_from(lines, job + ":"),
              std::vector<std::string>(expected.begin(), expected.end() - 1));
    // The printed line comes at the hand-over, before the first report and its warnings.
    const auto warned = std::find(lines.begin(), lines.end(), expected[0]);
    // std::find compares whole lines, so this also shows that the printed line carries no attempt
    // number. Both iterators point into the same copy of the log, which is what makes comparing
    // them with < valid.
    const auto printed = std::find(lines.begin(), lines.end(), expected[5]);
    ASSERT_NE(printed, lines.end()) << log.joined();
    EXPECT_LT(printed, warned);
    EXPECT_EQ(cloud.count("POST", "/api/v1/printjobs/[0-9]+/done"), 5u);
    // Printing and reporting are counted apart: the job is on paper, so it is counted and notified
    // once even though the cloud accepted none of the five reports.
    EXPECT_EQ(job_poller::get_jobs_printed(), printed_before + 1);
    EXPECT_EQ(notes->all(),
              (std::vector<Notification>{{"Impresión completada ✓", "'" + job + "' → " + P}}));

    // Still pending at the cloud: the next pass reports it done without printing it again.
    cloud.clear_faults();
    // Emptied so that the check for "Iniciando job" below sees only the second pass; the first
    // pass did log that line.
    log.clear();
    poll();
    ASSERT_TRUE(idle());
    EXPECT_EQ(printer->calls().size(), 1u);
    // The five refused tries do not show up here, since reports() lists what the cloud accepted.
    // This entry comes from the second pass.
    EXPECT_EQ(reports(), (std::vector<json>{{id, "done", nullptr}}));
    EXPECT_TRUE(log.contains("INFO [" + P + "] " + job +
                             " ya impreso — reenviando report_done sin imprimir de nuevo"))
        << log.joined();
    EXPECT_FALSE(log.contains("Iniciando job")) << log.joined();
    EXPECT_EQ(job_poller::get_jobs_printed(), printed_before + 1);
    EXPECT_EQ(notes->all().size(), 1u);

    // Reported: the journal forgets it, so a job the cloud lists again under that id prints.
    poll();
    ASSERT_TRUE(idle());
    // The cloud no longer lists the job once it has accepted the report, so this pass finds
    // nothing to do.
    EXPECT_EQ(printer->calls().size(), 1u);
    // The same id is listed afresh. Had the journal kept its entry after the accepted report, this
    // job would be reported as done without being printed, and the count below would stay at 1.
    cloud.add_job(TOKEN,
                  {{"id", id}, {"printer", P}, {"content_type", "raw"}, {"content", "SG9sYQ=="}});
    poll();
    ASSERT_TRUE(idle());
    EXPECT_EQ(printer->calls().size(), 2u);
}

TEST_F(JobExecutorTest, FiveFailedErrorReportsStillNotify) {
    const auto P = name("Caja");
    devcloud::Fault refuse;
    refuse.status = 503;
    cloud.set_fault("POST", "/api/v1/printjobs/[0-9]+/error", refuse);
    // "not found" is a permanent keyword, so a single attempt leads straight to the error report,
    // and the five warnings below all belong to that one report.
    printer->set_behaviour([](const PrintCall&) { throw PrintError("Printer not found"); });
    const auto id = add({{"printer", P}});

    poll();
    ASSERT_TRUE(idle());

    for (int t = 1; t <= 5; ++t)
        EXPECT_TRUE(log.contains("WARNING Job #" + std::to_string(id) +
                                 ": report_error falló, reintentando (" + std::to_string(t) +
                                 "/5)..."))
            << log.joined();
    EXPECT_EQ(notes->all().size(), 1u);
    // Each try was refused with 503, so the cloud holds no outcome, while the user has already
    // been notified once.
    EXPECT_TRUE(reports().empty());
}

TEST_F(JobExecutorTest, FieldDefaultsAndTheSuccessNotification) {
    const auto P = name("Caja");
    // Each row gives a record and the values the engine must receive for it. An empty optional in
    // url or raw means the engine gets no value at all, which differs from an empty string: the
    // row with empty content expects none. A member set to null acts like a missing one, with type
    // pdf_base64 and one copy as defaults.
    const struct {
        const char* what;
        json record;  // without id and printer
        std::string content_type;
        int copies;
        std::optional<std::string> url, raw;
        std::string title;  // empty: "Job #{id}"
        std::string suffix;
    } cases[] = {
        {"nothing but content", {{"content", "SG9sYQ=="}}, "pdf_base64", 1, {}, "Hola", "", ""},
        {"every member null",
         {{"title", nullptr},
          {"copies", nullptr},
          {"content_type", nullptr},
          {"content", nullptr},
          {"content_url", nullptr}},
         "pdf_base64",
         1,
         {},
         {},
         "",
         ""},
        {"empty content is no content",
         {{"content", ""}, {"content_type", "raw"}},
         "raw",
         1,
         {},
         {},
         "",
         ""},
        {"three copies",
         {{"title", "Factura ñ"}, {"copies", 3}, {"content_type", "escpos"}, {"content", "G0A="}},
         "escpos",
         3,
         {},
         std::string("\x1b@"),
         "Factura ñ",
         " (3 copias)"},
        {"copies written as 2.0",
         {{"copies", 2.0}, {"content_type", "raw"}, {"content", "YQ=="}},
         "raw",
         2,
         {},
         "a",
         "",
         " (2 copias)"},
        {"a document by URL",
         {{"content_type", "pdf_url"}, {"content_url", "http://127.0.0.1:1/doc.pdf"}},
         "pdf_url",
         1,
         "http://127.0.0.1:1/doc.pdf",
         {},
         "",
         ""},
        {"an unknown content type goes to the engine unchanged",
         {{"content_type", "fax"}, {"content", "YQ=="}},
         "fax",
         1,
         {},
         "a",
         "",
         ""},
    };
    std::vector<int64_t> ids;
    for (const auto& c : cases) {
        json record = c.record;
        record["printer"] = P;
        // All jobs go to the same printer, so they run one after another in the order they were
        // added. That is what lets calls[i] and notes_seen[i] be matched with cases[i] below.
        ids.push_back(add(record));
    }
    poll();
    ASSERT_TRUE(idle());

    const auto calls = printer->calls();
    const auto notes_seen = notes->all();
    // These two are ASSERTs because the loop indexes both vectors by case; a missing call or
    // notification would otherwise be read past the end.
    ASSERT_EQ(calls.size(), std::size(cases));
    ASSERT_EQ(notes_seen.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        EXPECT_EQ(calls[i].printer, P);
        EXPECT_EQ(calls[i].content_type, c.content_type);
        EXPECT_EQ(calls[i].copies, c.copies);
        EXPECT_EQ(calls[i].content_url, c.url);
        EXPECT_EQ(calls[i].raw_bytes, c.raw);
        const std::string title = c.title.empty() ? "Job #" + std::to_string(ids[i]) : c.title;
        EXPECT_TRUE(log.contains("INFO [" + P + "] Iniciando job #" + std::to_string(ids[i]) +
                                 " — '" + title + "' (" + std::to_string(c.copies) + " copia/s)"))
            << log.joined();
        // The number of copies is shown only when there is more than one: three copies give " (3
        // copias)", one copy gives an empty suffix.
        EXPECT_EQ(notes_seen[i],
                  (Notification{"Impresión completada ✓", "'" + title + "' → " + P + c.suffix}));
    }
}

TEST_F(JobExecutorTest, FieldsOfTheWrongTypeFailTheJobWithoutPrinting) {
    const auto P = name("Caja");
    // These are checked before any hand-over. A whole number written as 2.0 is accepted in the
    // test above, while 2.5 is refused, and 1e30 gets a message of its own because it fits no
    // integer. The range is inclusive, so 0 and 101 are its nearest refusals. In the nested braces
    // a key and value pair makes a JSON object, and {"raw"} makes a list.
    const struct {
        json record;  // without id and printer
        std::string error;
    } cases[] = {
        {{{"copies", "2"}},
         "Campo 'copies' no válido: se esperaba un número entero y llegó un texto"},
        {{{"copies", 2.5}},
         "Campo 'copies' no válido: se esperaba un número entero y llegó un número con decimales"},
        {{{"copies", 1e30}},
         "Campo 'copies' no válido: se esperaba un número entero y llegó un número fuera de rango"},
        {{{"copies", 0}}, "Campo 'copies' fuera de rango: 0 (se admiten de 1 a 100)"},
        {{{"copies", -2}}, "Campo 'copies' fuera de rango: -2 (se admiten de 1 a 100)"},
        {{{"copies", 101}}, "Campo 'copies' fuera de rango: 101 (se admiten de 1 a 100)"},
        {{{"title", 12}}, "Campo 'title' no válido: se esperaba un texto y llegó un número entero"},
        {{{"content", {{"a", 1}}}},
         "Campo 'content' no válido: se esperaba un texto y llegó un objeto"},
        {{{"content_type", {"raw"}}},
         "Campo 'content_type' no válido: se esperaba un texto y llegó una lista"},
        {{{"content_url", true}},
         "Campo 'content_url' no válido: se esperaba un texto y llegó un valor lógico"},
    };
    std::vector<json> expected_reports;
    for (const auto& c : cases) {
        json record = c.record;
        record["printer"] = P;
        // The id is known only once add() returns, so the expected report is built at that moment.
        // The reports arrive in the same order because one printer takes its jobs in turn.
        expected_reports.push_back({add(record), "error", c.error});
    }
    poll();
    ASSERT_TRUE(idle());

    // No call was made, yet each job still gets a report and a notification: a bad field ends the
    // job like a permanent error instead of leaving it pending.
    EXPECT_TRUE(printer->calls().empty());
    EXPECT_EQ(reports(), expected_reports);
    ASSERT_EQ(notes->all().size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        // The id is taken back out of the expected report, where it is the first of the three
        // elements.
        const auto id = expected_reports[i][0].get<int64_t>();
        EXPECT_TRUE(log.contains("ERROR [" + P + "] Job #" + std::to_string(id) +
                                 " — Error permanente: " + cases[i].error))
            << log.joined();
        EXPECT_EQ(notes->all()[i].title, "Error de impresión ✗");
    }
}

TEST_F(JobExecutorTest, TheNotificationShowsTheFirst80CharactersAndTheCloudGetsAll) {
    const auto P = name("Caja");
    // This prefix is 19 characters of one byte each, and its "not found" makes the error
    // permanent, so one attempt suffices. The 200 letters after it take two bytes each, which
    // makes a cut by bytes differ from a cut by characters.
    std::string error = "Printer not found: ";
    for (int i = 0; i < 200; ++i) error += "é";
    printer->set_behaviour([&](const PrintCall&) { throw PrintError(error); });
    const auto id = add({{"printer", P}, {"title", "Ticket"}});

    poll();
    ASSERT_TRUE(idle());

    // The cloud receives all 219 characters; the shortening applies to the notification alone.
    EXPECT_EQ(reports(), (std::vector<json>{{id, "error", error}}));
    ASSERT_EQ(notes->all().size(), 1u);
    const std::string shown = notes->all()[0].message;
    const std::string head = "'Ticket' falló en " + P + "\n";
    // An ASSERT, because the substr calls below would throw if the message were shorter than the
    // head.
    ASSERT_EQ(shown.substr(0, head.size()), head);
    EXPECT_EQ(shown.substr(head.size()), util::utf8_prefix(error, 80));
    // 80 characters less the 19 of the prefix leave 61 letters, so 19 + 122 = 141 bytes. A cut at
    // 80 bytes would leave 61 bytes of letters, which is 30 whole ones and half of another.
    EXPECT_EQ(shown.substr(head.size()).size(), 19u + 61u * 2u);  // 61 two-byte letters
}

TEST_F(JobExecutorTest, ADecodingErrorReleasesTheIdWithoutAttemptReportOrNotification) {
    const auto P = name("Caja");
    const auto printed_before = job_poller::get_jobs_printed();
    // The URL alone would do, but the content is decoded whatever the type.
    const auto id = add({{"printer", P},
                         {"content_type", "pdf_url"},
                         {"content_url", "http://127.0.0.1:1/doc.pdf"},
                         {"content", "YQ="}});
    // This text differs from the usual "Error permanente" line: the failure happens while the job
    // is being prepared, outside the attempts, so none of the retry, report or notification steps
    // follow.
    const std::string line = "ERROR [" + P + "] Error inesperado procesando job #" +
                             std::to_string(id) + ": Contenido base64 no válido";

    poll();
    ASSERT_TRUE(idle());
    EXPECT_EQ(log.count(line), 1u) << log.joined();

    // Still pending, so the next pass takes it up again and it fails the same way.
    poll();
    ASSERT_TRUE(idle());
    // The log was not cleared, so 2 is the total for both passes. It also proves that the id was
    // released after the first failure; had it stayed marked as in progress, the second pass would
    // have skipped the job.
    EXPECT_EQ(log.count(line), 2u);
    EXPECT_TRUE(printer->calls().empty());
    // With no report sent, the cloud keeps the job pending, and that is why it comes back on each
    // pass.
    EXPECT_TRUE(reports().empty());
    EXPECT_TRUE(notes->all().empty());
    EXPECT_EQ(job_poller::get_jobs_printed(), printed_before);
}

TEST_F(JobExecutorTest, ContentIsDecodedWithItsSkippingRule) {
    const auto P = name("Caja");
    // 3 MB in lines of 76 characters, as mail-style encoders write it.
    std::string bytes(3 << 20, '\0');
    // A fixed formula gives the same bytes on each run. The size, 3 × 1,048,576, is a multiple of
    // three, so the encoder below needs no padding and never reads past the end at i + 2.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // The casts matter where char is signed: a byte of 0x80 or more would become a negative
        // int, and its sign bits would overwrite the bytes above it in the group.
        const uint32_t g = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        // Takes the 24 bits six at a time from the top: k = 3 shifts by 18 and k = 0 by nothing,
        // so four characters come out for three bytes.
        for (int k = 3; k >= 0; --k) text += alphabet[(g >> (6 * k)) & 63];
        // A full line is 76 characters plus two for the line end, so each line starts at a
        // multiple of 78. The test is true after 19 groups of four: at sizes 76, 154, 232 and so
        // on.
        if (text.size() % 78 == 76) text += "\r\n";
    }
    const auto big = add({{"printer", P}, {"content_type", "raw"}, {"content", text}});
    // Spaces, a tab, punctuation and multi-byte characters surround and split the encoded text.
    // Once they are skipped, "YWJj" is left, which must decode to "abc".
    const auto garbage =
        add({{"printer", P}, {"content_type", "raw"}, {"content", " ¡¿ YW Jj ?! \t"}});

    poll();
    ASSERT_TRUE(idle());
    const auto calls = printer->calls();
    ASSERT_EQ(calls.size(), 2u);
    // Checked first because the next two lines dereference the optional.
    ASSERT_TRUE(calls[0].raw_bytes.has_value());
    EXPECT_EQ(calls[0].raw_bytes->size(), bytes.size());
    // Written as EXPECT_TRUE on a comparison so that a mismatch does not print two strings of 3
    // MB; the size check before it gives a readable first hint.
    EXPECT_TRUE(*calls[0].raw_bytes == bytes);
    EXPECT_EQ(calls[1].raw_bytes, std::optional<std::string>("abc"));
    EXPECT_EQ(reports(), (std::vector<json>{{big, "done", nullptr}, {garbage, "done", nullptr}}));
}

// ---------------------------------------------------------------------------------------------
// Printed once: copies never handed over twice, the journal written ahead of the reports, and
// bounds on how long one job holds its printer.

std::vector<json> reports_of(const devcloud::CloudServer& cloud, int64_t id) {
    std::vector<json> out;
    // Picks out one job's reports, since the tests that loop over cases share one cloud and the
    // reports of earlier rows are still in it.
    for (const auto& r : cloud.reports())
        if (r["id"] == id) out.push_back({r["id"], r["outcome"], r["error"]});
    return out;
}

// Seconds since the epoch, as the journal stamps its entries.
int64_t seconds_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

json journal_entry(const std::filesystem::path& file, int64_t id) {
    // A missing file and a file without the id both give null, so callers can use is_null() to
    // mean "not journalled". A file that exists must hold valid JSON with a "jobs" list whose
    // entries have an "id".
    if (!std::filesystem::exists(file)) return nullptr;
    const json doc = json::parse(testsupport::read_file(file));
    for (const auto& e : doc["jobs"])
        if (e["id"] == id) return e;
    return nullptr;
}

TEST_F(JobExecutorTest, ARetryHandsOverOnlyTheCopiesNotYetHandedOver) {
    // The expected calls follow from the failing copy: with five copies and a failure at the
    // third, two were handed over, so the retry asks for 5 - 2 = 3. With a failure at the first of
    // two, none were, and the retry asks for both again.
    const struct {
        const char* what;
        int copies;
        int failing;  // the hand-over that fails once
        std::vector<int> calls;
    } cases[] = {
        {"the third of five", 5, 3, {5, 3}},
        {"the 99th of 100", 100, 99, {100, 2}},
        {"the first of two", 2, 1, {2, 2}},
        {"the last of four", 4, 4, {4, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new fake starts with no calls and no copies counted, so each row's totals stand alone.
        // configure() has to follow the swap.
        printer = std::make_shared<FakePrinter>();
        configure(SCALE);
        bool failed = false;
        printer->set_before_copy([&](int copy) {
            // The hook throws before the copy is handed over, so the failing copy itself is still
            // owed. The flag limits the failure to one; without it a later attempt that reaches
            // the same number could fail again.
            if (copy == c.failing && !failed) {
                failed = true;
                throw PrintError("lp: printer busy");
            }
        });
        const auto P = name("Caja") + "/" + std::to_string(c.copies);
        const auto id = add(
            {{"printer", P}, {"content_type", "raw"}, {"content", "YQ=="}, {"copies", c.copies}});
        poll();
        ASSERT_TRUE(idle());

        std::vector<int> calls;
        for (const auto& call : printer->calls()) calls.push_back(call.copies);
        EXPECT_EQ(calls, c.calls);
        // The calls above show what was asked for; this total shows what really went out, neither
        // one copy too many nor one too few.
        EXPECT_EQ(printer->copies_handed(), c.copies);
        EXPECT_EQ(reports_of(cloud, id), (std::vector<json>{{id, "done", nullptr}}));
        // The entry goes once the cloud has accepted the report, which leaves nothing to resume.
        EXPECT_TRUE(journal_entry(journal_file(), id).is_null());
    }
}

TEST_F(JobExecutorTest, TheJournalHoldsTheCopiesHandedOverSoARestartResumesAtTheRightCopy) {
    const auto P = name("Caja");
    // What a kill -9 during the third copy would leave behind.
    json seen_at_third;
    printer->set_before_copy([&](int copy) {
        // Reads the file from disk while the hand-over is still running, so it sees just what a
        // process starting after a kill would find at that moment.
        if (copy == 3) seen_at_third = json::parse(box.read("printed_unreported.json"));
    });
    const auto id =
        add({{"printer", P}, {"content_type", "escpos"}, {"content", "G0A="}, {"copies", 5}});
    poll();
    ASSERT_TRUE(idle());
    // The variable stays null if the hook never reached copy 3, so this guards the lookups below.
    ASSERT_TRUE(seen_at_third.is_object()) << "no journal while copies were handed over";
    ASSERT_EQ(seen_at_third["jobs"].size(), 1u);
    EXPECT_EQ(seen_at_third["jobs"][0]["id"], id);
    // Copies 1 and 2 are already on disk as handed over when copy 3 is about to start. A count
    // written only at the end of the job would make a restart print them again.
    EXPECT_EQ(seen_at_third["jobs"][0]["copies_handed"], 2);
    EXPECT_EQ(seen_at_third["jobs"][0]["copies"], 5);
    EXPECT_EQ(printer->copies_handed(), 5);
}

TEST_F(JobExecutorTest, AnAgentKilledBetweenCopiesIsResumedAtTheNextCopy) {
    const auto P = name("Caja");
    // Two of four copies handed over when the agent was killed.
    const int64_t now = seconds_now();
    // The id is chosen here instead of by add(), because the journal entry has to name it before
    // the cloud lists the job.
    const int64_t resumed = 777001;
    box.write("printed_unreported.json",
              json{{"jobs",
                    {{{"id", resumed}, {"printed_at", now}, {"copies_handed", 2}, {"copies", 4}}}}}
                  .dump());
    cloud.add_job(TOKEN, {{"id", resumed},
                          {"printer", P},
                          {"content_type", "escpos"},
                          {"content", "G0A="},
                          {"copies", 4}});
    poll();
    ASSERT_TRUE(idle());
    const auto calls = printer->calls();
    ASSERT_EQ(calls.size(), 1u);
    // Four copies in the record less two in the journal leave two to ask the engine for.
    EXPECT_EQ(calls[0].copies, 2);
    EXPECT_TRUE(log.contains("INFO [" + P + "] Job #" + std::to_string(resumed) +
                             ": 2 de 4 copias ya entregadas a la impresora; se imprimen las 2 "
                             "restantes"))
        << log.joined();
    EXPECT_EQ(reports(), (std::vector<json>{{resumed, "done", nullptr}}));
    EXPECT_TRUE(journal_entry(journal_file(), resumed).is_null());
}

// A copy the printing system holds is journalled before its release; one left held, by a
// failed release or a kill between the two, is released by the next attempt or run, not
// handed over again.
TEST_F(JobExecutorTest, ACopyLeftHeldIsReleasedNotPrintedAgain) {
    printer->set_holds(true);
    const auto P = name("Caja");
    json seen_while_held;
    bool failed = false;
    // With holds on, the hook runs when copy 2 is already held and journalled but not yet
    // released; throwing here leaves it in that state. The flag lets the retry pass.
    printer->set_before_copy([&](int copy) {
        if (copy != 2 || failed) return;
        failed = true;
        seen_while_held = json::parse(box.read("printed_unreported.json"));
        throw PrintError("lp error: lp: Scheduler is not running.");
    });
    const auto retried =
        add({{"printer", P}, {"content_type", "raw"}, {"content", "YQ=="}, {"copies", 3}});
    poll();
    ASSERT_TRUE(idle());
    std::vector<int> calls;
    for (const auto& call : printer->calls()) calls.push_back(call.copies);
    // The retry asks for one copy, not two: of three copies, one was handed over and one is held,
    // so 3 - 1 - 1 = 1 is left for the engine.
    EXPECT_EQ(calls, (std::vector<int>{3, 1}));
    // Copies 1 and 3 do not appear, so the list shows just the release that was made up for later,
    // apart from the hand-over.
    EXPECT_EQ(printer->released(), (std::vector<std::string>{"held-2"}));
    EXPECT_EQ(printer->copies_handed(), 3);
    ASSERT_TRUE(seen_while_held.is_object());
    // The held copy is not yet counted among those handed over; it is named in its own field, so a
    // later attempt can tell "released" from "waiting for release".
    EXPECT_EQ(seen_while_held["jobs"][0]["copies_handed"], 1);
    EXPECT_EQ(seen_while_held["jobs"][0]["held"], "held-2");
    EXPECT_EQ(reports_of(cloud, retried), (std::vector<json>{{retried, "done", nullptr}}));
}

// Released, it counts as printed; refused (the printing system cancels it), it is printed again.
TEST_F(JobExecutorTest, ACopyLeftHeldByAKilledAgentIsReleasedAtTheNextRun) {
    // The journal below says one copy of three is out and the second is held. If the release
    // works, 3 - 2 = 1 copy is left to print; if it is refused, the second copy is lost and 3 - 1
    // = 2 are left.
    const struct {
        const char* what;
        bool refused;
        int printed_now;  // copies the second run hands over
    } cases[] = {{"released", false, 1}, {"release refused", true, 2}};
    int64_t restarted = 777002;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        printer = std::make_shared<FakePrinter>();
        printer->set_holds(true);
        printer->set_refuses_release(c.refused);
        configure(SCALE);
        const auto P = name("Caja") + "/" + c.what;
        // What a kill between the second copy's hand-over and its release leaves behind.
        const int64_t now = seconds_now();
        // A new id for each row, so the journal entry, the job and the reports of one row cannot
        // be mixed up with those of the other.
        ++restarted;
        box.write("printed_unreported.json", json{{"jobs",
                                                   {{{"id", restarted},
                                                     {"printed_at", now},
                                                     {"copies_handed", 1},
                                                     {"copies", 3},
                                                     {"held", "held-9"}}}}}
                                                 .dump());
        job_poller::configure({});  // a fresh run reads the journal again
        configure(SCALE);
        cloud.add_job(TOKEN, {{"id", restarted},
                              {"printer", P},
                              {"content_type", "raw"},
                              {"content", "YQ=="},
                              {"copies", 3}});
        poll();
        ASSERT_TRUE(idle());
        ASSERT_EQ(printer->calls().size(), 1u);
        EXPECT_EQ(printer->calls()[0].copies, c.printed_now);
        // The same in both rows, so the fake also lists a release it refuses. What tells the rows
        // apart is the number of copies asked for above.
        EXPECT_EQ(printer->released(), (std::vector<std::string>{"held-9"}));
        // The copy's number is the journal's copies_handed plus one, here 1 + 1 = 2.
        EXPECT_TRUE(log.contains("INFO [" + P + "] Job #" + std::to_string(restarted) +
                                 ": la copia 2 quedó retenida en CUPS como held-9; se libera"))
            << log.joined();
        EXPECT_EQ(reports_of(cloud, restarted), (std::vector<json>{{restarted, "done", nullptr}}));
        EXPECT_TRUE(journal_entry(journal_file(), restarted).is_null());
    }
}

TEST_F(JobExecutorTest, TheJournalAndThePrintedLineComeBeforeTheFirstReport) {
    const auto P = name("Caja");
    devcloud::Fault slow;
    slow.status = 500;
    slow.delay_ms = 300;
    // Only the first report is delayed and refused. The 300 ms give the checks below their window,
    // and the second try then goes through so the job can finish.
    slow.times = 1;
    cloud.set_fault("POST", "/api/v1/printjobs/[0-9]+/done", slow);
    const auto id = add({{"printer", P}, {"content_type", "raw"}, {"content", "YQ=="}});
    const std::string job = "Job #" + std::to_string(id);

    poll();
    // Returns when the request has reached the server, which is still holding back its answer.
    // Waiting with idle() here would be too late, since the journal entry is gone by then.
    ASSERT_TRUE(cloud.wait_for("POST", "/api/v1/printjobs/[0-9]+/done", 1, 10s));
    // The first report is still on its way.
    const json entry = journal_entry(journal_file(), id);
    EXPECT_EQ(entry["copies_handed"], 1) << entry;
    EXPECT_EQ(entry["copies"], 1);
    EXPECT_TRUE(log.contains("INFO [" + P + "] " + job + " impreso")) << log.joined();

    ASSERT_TRUE(idle());
    EXPECT_EQ(reports(), (std::vector<json>{{id, "done", nullptr}}));
    EXPECT_TRUE(journal_entry(journal_file(), id).is_null());
    EXPECT_EQ(log.count(job + ": report_done falló, reintentando (1/5)..."), 1u);
}

TEST_F(JobExecutorTest, ASlowReportServerHoldsThePrinterNoLongerThanTheReportBound) {
    const auto P = name("Caja");
    devcloud::Fault stuck;  // each try takes seconds: far past the bound at this time scale
    // The connection is dropped after the delay, so no try ever gets an answer and the executor
    // has to give up by the clock, not by counting tries.
    stuck.delay_ms = 1500;
    stuck.drop = true;
    cloud.set_fault("POST", "/api/v1/printjobs/[0-9]+/done", stuck);
    const auto first = add({{"printer", P}, {"content_type", "raw"}, {"content", "YQ=="}});
    const auto second = add({{"printer", P}, {"content_type", "raw"}, {"content", "Yg=="}});

    poll();
    ASSERT_TRUE(wait_until([&] { return printer->calls().size() == 2; }, 10s));
    // Start and end times are taken from this snapshot. The 10 added to the bound below is slack
    // for a busy machine, in the same unit and before scaling.
    const auto calls = printer->calls();
    // The second job waited for the bound of the first's reports, not for their end.
    EXPECT_LT(calls[1].start - calls[0].end, nominal(job_poller::REPORT_BOUND + 10));
    EXPECT_TRUE(log.contains("WARNING Job #" + std::to_string(first) +
                             ": report_done sin "
                             "respuesta tras " +
                             std::to_string(job_poller::REPORT_BOUND) +
                             "s; queda en el registro de impresos sin confirmar y se reenviará"))
        << log.joined();
    ASSERT_TRUE(idle());
    // Both stay journalled as printed, and the next pass reports them without printing.
    EXPECT_FALSE(journal_entry(journal_file(), first).is_null());
    // The second job met the same stuck server, so it is printed but unconfirmed too. Both entries
    // are what keeps the next pass from printing these jobs again.
    EXPECT_FALSE(journal_entry(journal_file(), second).is_null());
    cloud.clear_faults();
    poll();
    ASSERT_TRUE(idle());
    EXPECT_EQ(printer->calls().size(), 2u);
    EXPECT_EQ(reports(), (std::vector<json>{{first, "done", nullptr}, {second, "done", nullptr}}));
}

TEST_F(JobExecutorTest, NoRetryStartsOnceAJobHasHeldItsPrinterPastThePrintBound) {
    const auto P = name("Caja");
    printer->set_behaviour([](const PrintCall&) {
        // Holds the printer for longer than the bound within a single attempt. The error thrown
        // afterwards has no permanent keyword, so it would normally be retried; only the elapsed
        // time prevents that.
        std::this_thread::sleep_for(nominal(job_poller::PRINT_BOUND + 1));
        throw PrintError("Timeout leyendo la descarga");
    });
    const auto id = add({{"printer", P},
                         {"content_type", "pdf_url"},
                         {"content_url", "http://127.0.0.1:1/doc.pdf"}});
    poll();
    ASSERT_TRUE(idle());
    EXPECT_EQ(printer->calls().size(), 1u);
    // A third way for a job to end in error, with wording different from "Error permanente" and
    // "Reintentos agotados". The cloud still receives the plain error text without this
    // explanation.
    EXPECT_TRUE(log.contains("ERROR [" + P + "] Job #" + std::to_string(id) +
                             " — Sin más intentos: la impresora lleva ocupada más de " +
                             std::to_string(job_poller::PRINT_BOUND) +
                             "s con este job: Timeout leyendo la descarga"))
        << log.joined();
    EXPECT_EQ(reports(), (std::vector<json>{{id, "error", "Timeout leyendo la descarga"}}));
}

// A document server that sends a byte now and then would keep one download alive for minutes.
// The download is stopped where the job's bound ends, the job fails with that error, and the
// printer's next job is printed.
TEST_F(JobExecutorTest, ADrippingDownloadIsStoppedAtThePrintBoundAndTheNextJobIsPrinted) {
    // Shared ownership, because the server's threads hold the flag too and may still read it after
    // this test's own variables are gone.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    cloud.on("GET", "/docs/drip.pdf", [stop](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/pdf",
                                         [stop](size_t, httplib::DataSink& sink) {
                                             std::this_thread::sleep_for(100ms);
                                             // Sends one byte per 100 ms, so data keeps arriving
                                             // and a limit on silence alone would not end the
                                             // download. Returning false once the flag is set ends
                                             // the response.
                                             return !*stop && sink.write("%", 1);
                                         });
    });
    // Sets the flag on each way out of the test, including the early return of a failed ASSERT, so
    // the handler does not go on dripping while the fixture is taken down.
    struct StopDrip {
        std::shared_ptr<std::atomic<bool>> stop;
        ~StopDrip() { *stop = true; }
    } stop_drip{stop};
    // The real engine downloads; the fake printer takes the next job.
    printer->set_behaviour([](const PrintCall& c) {
        // release_by carries the job's time limit into the download; without it only the engine's
        // own, much longer limits would apply. For other types the lambda returns at once, which
        // counts as printed.
        if (c.content_type == "pdf_url")
            print_engine::print_job(c.printer, c.content_type, c.copies, c.content_url, c.raw_bytes,
                                    {}, c.release_by);
    });
    const auto P = name("Caja");
    const std::string url = cloud.base_url() + "/docs/drip.pdf";
    const auto dripping = add({{"printer", P}, {"content_type", "pdf_url"}, {"content_url", url}});
    // Queued behind the download on the same printer, so it can be handed over only after the
    // first job has let go.
    const auto next = add({{"printer", P}, {"content_type", "raw"}, {"content", "Yg=="}});

    poll();
    // Generous: the bound is 1.2 s at this time scale, the download's own limits 30 s and 300 s.
    ASSERT_TRUE(wait_until([&] { return printer->calls().size() == 2; },
                           testsupport::scaled(std::chrono::seconds(20))))
        << "the dripping download still holds the printer";
    *stop = true;
    ASSERT_TRUE(idle());

    // The text comes from the download itself and names the full URL, which is why it is built
    // from the server's address at run time.
    const std::string error =
        "Tiempo de espera agotado: la petición no terminó en el plazo que tenía (GET " + url + ")";
    EXPECT_EQ(printer->calls()[0].content_type, "pdf_url");
    EXPECT_EQ(printer->calls()[1].raw_bytes, "b");
    EXPECT_EQ(reports(), (std::vector<json>{{dripping, "error", error}, {next, "done", nullptr}}));
    // The timeout is logged with the same wording as a bound passed between attempts: when the
    // download is cut off, the job's time is used up and no retry follows.
    EXPECT_TRUE(log.contains("ERROR [" + P + "] Job #" + std::to_string(dripping) +
                             " — Sin más intentos: la impresora lleva ocupada más de " +
                             std::to_string(job_poller::PRINT_BOUND) + "s con este job: " + error))
        << log.joined();
}

}  // namespace
}  // namespace jobs_test
