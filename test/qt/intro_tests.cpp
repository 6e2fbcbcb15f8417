// The first-run dialog: the decision of showIfNeeded over the settings store
// and the options, the free-space checker on real paths, the hand-over of
// paths to the checker's thread, and the dialog's labels and replies.
#include "apprig.h"
#include "guitest.h"

#include <common/args.h>
#include <common/settings.h>
#include <init.h>
#include <lib/logcapture.h>
#include <lib/tempdir.h>
#include <qt/guiargs.h>
#include <qt/guiconstants.h>
#include <qt/guiutil.h>
#include <qt/intro.h>
#include <qt/optionsmodel.h>
#include <qt/veltrix.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSpinBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Tests the first-run dialog layer by layer: the checker alone on one thread, the dialog with
// replies put in by hand, the checker's thread held still by a hook, showIfNeeded as a whole with
// a timer that answers its windows, and the step that applies the prune choice. The command line
// in g_args and the settings store outlive a single run, so a case sets what it depends on before
// it builds a dialog. Directories that get created lie in temporary places, except for the default
// data directory, which one test creates and removes again.
void Args(const std::vector<std::string>& words)
{
    // A static initialiser runs once per process, while Args is called in loops; the options are
    // registered on the first call only.
    static const bool registered{[] {
        SetupServerArgs(g_args, false);
        SetupUIArgs(g_args);
        return true;
    }()};
    (void)registered;
    // A -datadir soft-set by an earlier run goes with the command line.
    g_args.LockSettings([](common::Settings& settings) { settings.forced_settings.clear(); });
    std::vector<const char*> argv{"veltrix-qt", "-regtest"};
    for (const std::string& w : words) argv.push_back(w.c_str());
    std::string error;
    ASSERT_TRUE(g_args.ParseParameters(static_cast<int>(argv.size()), argv.data(), error)) << error;
}

template <typename T>
T* Child(QWidget& w, const char* name)
{
    T* child{w.findChild<T*>(name)};
    EXPECT_NE(child, nullptr) << name;
    return child;
}

// Spins the event loop until done() or a generous bound.
template <typename Fn>
bool WaitFor(Fn done)
{
    // The bound is a number of turns, not a time: processEvents comes back at once when nothing is
    // queued and works for about 5 ms at most otherwise. The yield lets the checker's thread run.
    for (int i{0}; i < 20000 && !done(); ++i) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        if (!done()) std::this_thread::yield();
    }
    // Asked once more, so a condition met in the last turn still counts. done may run several
    // times per turn and should only look.
    return done();
}

struct PathReply {
    // No reply carries -1 in these tests, so a reply that never came shows up as a wrong status.
    int status{-1};
    QString message;
    quint64 available{0};
};

struct FixedPath : FreespaceChecker::PathQuery {
    QString path;
    QString pathToCheck() override { return path; }
};

PathReply Check(const QString& path)
{
    FixedPath query;
    query.path = path;
    FreespaceChecker checker{&query};
    PathReply r;
    // The checker lives on this thread, so the lambda runs inside check() and r is filled when
    // check() returns, without an event loop.
    QObject::connect(&checker, &FreespaceChecker::reply, [&](int s, const QString& m, quint64 a) {
        r = {s, m, a};
    });
    checker.check();
    return r;
}

TEST(IntroCheckerTests, AnswersForRealPaths)
{
    guitest::App();
    const testlib::TempDir dir;
    const std::string base{dir.text()};
    std::ofstream{base + "/file"} << "x";
    // Measured once before the checks; the comparison allows 1e9 bytes, or 1 GB, of drift.
    const quint64 free_here{std::filesystem::space(base).available};
    struct Case {
        std::string path;
        int status;
        QString message;
        // False where there is no existing directory to measure, so the free space is not
        // compared.
        bool measured;
    };
    const QString created{"A new data directory will be created."};
    const std::vector<Case> cases{
        {base + "/new", 0, created, true},
        {base + "/deep/er/and/deeper", 0, created, true},
        {base + "/file", 1, "Path already exists, and is not a directory.", true},
        // The walk stops at the file; creating it fails later, in the loop.
        {base + "/file/under", 0, created, true},
        {base, 0, "Directory already exists. Add <code>/name</code> if you intend to create a new directory here.", true},
        // Nothing to walk to: the walk ends and the error is reported.
        {"", 1, "Cannot create data directory here.", false},
    };
    for (const Case& c : cases) {
        const PathReply r{Check(QString::fromStdString(c.path))};
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.message, c.message) << c.path;
        if (c.measured) {
            // Other processes write meanwhile; the same volume's figure.
            EXPECT_NEAR(static_cast<double>(r.available), static_cast<double>(free_here), 1e9) << c.path;
        }
    }
    // The checker creates nothing.
    EXPECT_FALSE(std::filesystem::exists(base + "/new"));
    EXPECT_FALSE(std::filesystem::exists(base + "/deep"));
}

// The regtest sizes are replaced by the test's: 8 GB of blocks, 2 of state.
TEST(IntroDialogTests, LabelsAndReplies)
{
    guitest::App();
    Args({});
    Intro intro{nullptr, 8, 2};
    auto* prune{Child<QCheckBox>(intro, "prune")};
    auto* prune_gb{Child<QSpinBox>(intro, "pruneGB")};
    auto* free_space{Child<QLabel>(intro, "freeSpace")};
    auto* error{Child<QLabel>(intro, "errorMessage")};
    QPushButton* ok{Child<QDialogButtonBox>(intro, "buttonBox")->button(QDialogButtonBox::Ok)};
    EXPECT_EQ(intro.windowTitle(), "Welcome");
    EXPECT_EQ(Child<QLabel>(intro, "welcomeLabel")->text(), "Welcome to Veltrix.");
    EXPECT_EQ(Child<QLabel>(intro, "sizeWarningLabel")->text(),
              "Veltrix will download and store a copy of the Veltrix block chain. At least 10 GB of data will be "
              "stored in this directory, and it will grow over time. The wallet will also be stored in this "
              "directory.");

    prune->setChecked(true);
    // Pruned, the blocks shrink to the box's 2 GB and the state stays at 2 GB, so 4 GB are
    // required.
    EXPECT_EQ(intro.requiredSpaceGB(), 4);
    EXPECT_TRUE(Child<QLabel>(intro, "sizeWarningLabel")->text().contains("Approximately 4 GB of data"));
    EXPECT_EQ(Child<QLabel>(intro, "lblPruneSuffix")->text(), "(sufficient to restore backups 6 day(s) old)");
    prune_gb->setValue(9);
    // The prune size is capped by the chain: min(9, 8) + 2 gives 10, not 11, and the label goes
    // back to the wording for the full chain.
    EXPECT_EQ(intro.requiredSpaceGB(), 10);
    EXPECT_TRUE(Child<QLabel>(intro, "sizeWarningLabel")->text().contains("At least 10 GB"));
    // Back to the full 10 GB for the cases below. This also counts as the user's choice, which the
    // reply with one free byte further down must respect.
    prune->setChecked(false);

    struct Case {
        quint64 free;
        QString text;
        QString style;
    };
    // Below the needed 10 GB the label is red and names the shortage, 12 GB is enough but tight,
    // and 20 GB brings no remark. None of them blocks the OK button.
    const std::vector<Case> cases{
        {5'000'000'000, "5 GB of space available (of 10 GB needed).", "QLabel { color: #800000 }"},
        {12'000'000'000, "12 GB of space available (10 GB needed for full chain).", "QLabel { color: #999900 }"},
        {20'000'000'000, "20 GB of space available.", ""},
    };
    for (const Case& c : cases) {
        intro.setStatus(0, "A new data directory will be created.", c.free);
        EXPECT_EQ(free_space->text(), c.text);
        EXPECT_EQ(free_space->styleSheet(), c.style);
        EXPECT_TRUE(ok->isEnabled());
        EXPECT_EQ(error->styleSheet(), "");
    }
    // An error reply hides the free space, so the 7 appears nowhere, and the OK button stays off
    // until a good reply comes.
    intro.setStatus(1, "Path already exists, and is not a directory.", 7);
    EXPECT_EQ(error->text(), "Error: Path already exists, and is not a directory.");
    EXPECT_EQ(error->styleSheet(), "QLabel { color: #800000 }");
    EXPECT_EQ(free_space->text(), "");
    EXPECT_FALSE(ok->isEnabled());
    intro.setStatus(0, "x", 20'000'000'000);
    EXPECT_TRUE(ok->isEnabled());
    // The user's choice of the box is never overridden by a reply.
    intro.setStatus(0, "x", 1);
    EXPECT_FALSE(prune->isChecked());

    // An empty label is the mark that lets the wait below notice the checker's next reply.
    error->clear();
    intro.setDataDirectory("/somewhere/else");
    EXPECT_TRUE(Child<QRadioButton>(intro, "dataDirCustom")->isChecked());
    EXPECT_TRUE(Child<QLineEdit>(intro, "dataDirectory")->isEnabled());
    // The checker's own reply first, so that the injected ones stay shown.
    ASSERT_TRUE(WaitFor([&] { return !error->text().isEmpty(); }));
    intro.setStatus(1, "Path already exists, and is not a directory.", 0);
    guitest::SaveScreenshot(intro, "intro_custom_error");
    intro.setStatus(0, "A new data directory will be created.", 5'000'000'000);
    guitest::SaveScreenshot(intro, "intro_custom_low_space");
    intro.setStatus(0, "A new data directory will be created.", 12'000'000'000);
    guitest::SaveScreenshot(intro, "intro_custom_tight_space");
    intro.setDataDirectory(GUIUtil::getDefaultDataDirectory());
    EXPECT_TRUE(Child<QRadioButton>(intro, "dataDirDefault")->isChecked());
    EXPECT_FALSE(Child<QLineEdit>(intro, "dataDirectory")->isEnabled());
    EXPECT_FALSE(Child<QPushButton>(intro, "ellipsisButton")->isEnabled());
    guitest::SaveScreenshot(intro, "intro_default");
}

TEST(IntroDialogTests, LittleSpaceChecksTheDefaultPruneBoxOnce)
{
    guitest::App();
    Args({});
    Intro intro{nullptr, 8, 2};
    auto* prune{Child<QCheckBox>(intro, "prune")};
    EXPECT_FALSE(prune->isChecked());
    // 5 GB is less than the 10 GB needed and nobody has touched the box, so the dialog checks it
    // by itself.
    intro.setStatus(0, "x", 5'000'000'000);
    EXPECT_TRUE(prune->isChecked());
    intro.setStatus(0, "x", 500'000'000'000);
    EXPECT_TRUE(prune->isChecked());
}

TEST(IntroDialogTests, TheConfiguredPruneSettingIsShownNotOffered)
{
    guitest::App();
    struct Case {
        std::vector<std::string> args;
        bool enabled;
        bool checked;
        int target;
    };
    // The option is in MiB, the box in GB of 10^9 bytes, rounded up: 550 MiB is 0.58 GB and gives
    // 1, 4000 MiB is 4.19 GB and gives 5. With -prune=1 pruning is on but has no size, so the box
    // keeps its 2. Zero and negative values mean off.
    const std::vector<Case> cases{
        {{}, true, false, 2},
        {{"-prune=550"}, false, true, 1},
        {{"-prune=0"}, false, false, 2},
        {{"-prune=1"}, false, true, 2},
        {{"-prune=-5"}, false, false, 2},
        {{"-prune=4000"}, false, true, 5},
        // Far beyond any disk: no overflow, the largest size the box takes.
        {{"-prune=9000000000000000000"}, false, true, 2147483647},
    };
    for (const Case& c : cases) {
        Args(c.args);
        Intro intro{nullptr, 8, 2};
        const std::string label{c.args.empty() ? "none" : c.args[0]};
        EXPECT_EQ(Child<QCheckBox>(intro, "prune")->isEnabled(), c.enabled) << label;
        EXPECT_EQ(Child<QCheckBox>(intro, "prune")->isChecked(), c.checked) << label;
        EXPECT_EQ(Child<QSpinBox>(intro, "pruneGB")->value(), c.target) << label;
        EXPECT_EQ(intro.pruneTargetGB(), c.target) << label;
        // A configured choice is not touched by a reply either.
        intro.setStatus(0, "x", 1);
        // One free byte checks the box only where the user could have done so: with no option
        // false becomes true, with -prune=0 it stays false.
        EXPECT_EQ(Child<QCheckBox>(intro, "prune")->isChecked(), c.checked || c.enabled) << label;
    }
}

// Holds the checker inside its check until released, and records the paths.
struct Latch {
    // Guards hold, seen and inside, which the checker's thread and the test's thread both use.
    std::mutex m;
    std::condition_variable cv;
    // Starts true, so the first check stops in the hook. Release clears it for good, and later
    // checks pass straight through.
    bool hold{true};
    std::vector<QString> seen;
    bool inside{false};
    // Atomic because the tests read it without the mutex. It counts finished hook runs, which is
    // earlier than the arrival of the reply in the dialog.
    std::atomic<int> done{0};

    // The hook keeps a pointer to this object, so the Latch has to live until the last check is
    // over; its destructor then takes the hook out.
    void Install()
    {
        FreespaceChecker::SetCheckHookForTest([this](const QString& path) {
            std::unique_lock lock{m};
            seen.push_back(path);
            inside = true;
            cv.notify_all();
            // Waiting gives the mutex up, so Release and Seen can take it meanwhile.
            cv.wait(lock, [&] { return !hold; });
            inside = false;
            ++done;
        });
    }
    // Blocks without turning the event loop, so a check has to be requested first; otherwise
    // nothing ends the wait.
    void WaitInside()
    {
        std::unique_lock lock{m};
        cv.wait(lock, [&] { return inside; });
    }
    void Release()
    {
        std::lock_guard lock{m};
        hold = false;
        cv.notify_all();
    }
    std::vector<QString> Seen()
    {
        std::lock_guard lock{m};
        return seen;
    }
    ~Latch() { FreespaceChecker::SetCheckHookForTest({}); }
};

TEST(IntroDialogTests, EditsCoalesceIntoOneCheckOfTheLatestText)
{
    guitest::App();
    Args({});
    // Declared before the dialog and so destroyed after it: the dialog's destructor waits for the
    // checker's thread, which may still be in the hook.
    Latch latch;
    latch.Install();
    Intro intro{nullptr, 8, 2};
    auto* edit{Child<QLineEdit>(intro, "dataDirectory")};
    QPushButton* ok{Child<QDialogButtonBox>(intro, "buttonBox")->button(QDialogButtonBox::Ok)};
    int requests{0};
    edit->setEnabled(true);
    edit->setText("/tmp/a");
    EXPECT_FALSE(ok->isEnabled());
    latch.WaitInside();
    // The checker holds "/tmp/a"; the GUI thread keeps taking edits.
    for (const char* text : {"/tmp/b", "/tmp/c", "/tmp/d", "/tmp/e", "/tmp/f"}) edit->setText(text);
    EXPECT_FALSE(ok->isEnabled());
    auto* error{Child<QLabel>(intro, "errorMessage")};
    // Connected only after the edits; the second check must come from a request already made by
    // then, so the count stays 0.
    QObject::connect(&intro, &Intro::requestCheck, [&] { ++requests; });
    latch.Release();
    // Two checks in all: "/tmp/a", which was under way, and "/tmp/f", the text at the time of the
    // second. The button is asked too, because the reply reaches the dialog through the event loop
    // after the hook is done.
    ASSERT_TRUE(WaitFor([&] { return latch.done == 2 && ok->isEnabled(); }));
    EXPECT_EQ(latch.Seen(), (std::vector<QString>{"/tmp/a", "/tmp/f"}));
    EXPECT_EQ(error->text(), "A new data directory will be created.");
    // Nothing more is queued: a new edit is the next request.
    EXPECT_EQ(requests, 0);
    edit->setText("/tmp/g");
    EXPECT_EQ(requests, 1);
    ASSERT_TRUE(WaitFor([&] { return latch.done == 3; }));
    EXPECT_EQ(latch.Seen().back(), "/tmp/g");
}

TEST(IntroDialogTests, ClosingDuringACheckWaitsForIt)
{
    guitest::App();
    Args({});
    Latch latch;
    latch.Install();
    auto* intro{new Intro{nullptr, 8, 2}};
    Child<QLineEdit>(*intro, "dataDirectory")->setText("/tmp/x");
    latch.WaitInside();
    std::atomic<bool> deleting{false};
    // A second thread has to release the check, since this one is stuck in the destructor until
    // the check ends.
    std::thread releaser{[&] {
        while (!deleting) std::this_thread::yield();
        latch.Release();
    }};
    deleting = true;
    delete intro;
    // The destructor returned only after the check had finished.
    EXPECT_EQ(latch.done, 1);
    releaser.join();
}

// showIfNeeded over its inputs; the dialog is answered by a timer.
struct Decision {
    bool shown{false};
    bool result{false};
    std::optional<int64_t> prune;
    QString shown_path;
};

// answer: what to do with the dialog: set a path (when not empty) and accept,
// or reject. Error boxes are answered with OK and the dialog is then
// rejected, recording the path it shows again.
Decision RunIntro(bool accept, const QString& type_path = {}, int* error_boxes = nullptr)
{
    Decision d;
    // showIfNeeded blocks in the dialog's own event loop, so the answers have to come from a timer
    // that was started before it. Each tick looks at the modal window on top and takes one step.
    auto* timer{new QTimer()};
    bool after_error{false};
    QObject::connect(timer, &QTimer::timeout, [&] {
        QWidget* modal{QApplication::activeModalWidget()};
        if (auto* box{qobject_cast<QMessageBox*>(modal)}) {
            if (error_boxes) {
                if (++*error_boxes == 1) guitest::SaveScreenshot(*box, "intro_create_error_box");
                EXPECT_EQ(box->text(), QString{"Error: Specified data directory \"%1\" cannot be created."}.arg(type_path));
            }
            EXPECT_EQ(box->windowTitle(), "Veltrix");
            after_error = true;
            box->button(QMessageBox::Ok)->click();
            return;
        }
        auto* intro{qobject_cast<Intro*>(modal)};
        if (!intro) return;
        // Noted on each tick that finds the dialog, before a new path is typed. After an error box
        // the second showing overwrites the first, so the value is the path shown again.
        d.shown_path = intro->dataDirectory();
        // After a failed creation the dialog would be accepted with the same path again and again;
        // rejecting ends the loop.
        if (after_error || !accept) {
            intro->reject();
            return;
        }
        if (!type_path.isEmpty()) {
            Child<QRadioButton>(*intro, "dataDirCustom")->click();
            Child<QLineEdit>(*intro, "dataDirectory")->setText(type_path);
        }
        intro->accept();
    });
    timer->start(5);
    // Starts at -1, so the check for 0 below proves that showIfNeeded sets it, for a cancelled
    // dialog as well.
    int exit_status{-1};
    d.result = Intro::showIfNeeded(d.shown, d.prune, exit_status);
    EXPECT_EQ(exit_status, 0);
    // The lambda refers to local variables, so the timer must be gone before the function returns.
    delete timer;
    return d;
}

TEST(IntroDecisionTests, ShowsStoresAndSoftSetsAsTheInputsSay)
{
    guitest::App();
    const testlib::TempDir dir;
    const QString def{GUIUtil::getDefaultDataDirectory()};
    const QString custom{QString::fromStdString(dir.text() + "/custom")};
    std::filesystem::create_directories(custom.toStdString());
    QSettings store{QAPP_ORG_NAME, QAPP_APP_NAME_DEFAULT};
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::optional<QString> stored;
        bool reset;
        bool accept;
        bool shown;
        bool result;
        std::optional<QString> stored_after;
        // Empty where no -datadir is set, which is also the outcome for the default directory.
        std::string datadir_after;
    };
    const std::string custom_s{custom.toStdString()};
    const std::string given{dir.text() + "/given"};
    // The order matters: accepting the default in the eighth case creates that directory, and the
    // two cases after it rely on finding it.
    const std::vector<Case> cases{
        {"datadir given", {"-datadir=" + given}, std::nullopt, false, true, false, true, std::nullopt, given},
        {"datadir given, store ignored", {"-datadir=" + given, "-choosedatadir"}, custom, true, true, false, true, custom, given},
        {"stored exists", {}, custom, false, true, false, true, custom, custom_s},
        {"choosedatadir", {"-choosedatadir"}, custom, false, true, true, true, custom, custom_s},
        {"fReset", {}, custom, true, true, true, true, custom, custom_s},
        {"resetguisettings", {"-resetguisettings"}, custom, false, true, true, true, custom, custom_s},
        {"cancelled", {"-choosedatadir"}, std::nullopt, false, false, true, false, std::nullopt, ""},
        {"nothing stored, default missing", {}, std::nullopt, false, true, true, true, def, ""},
        {"stored is the default", {"-datadir="}, def, false, true, false, true, def, ""},
        {"nothing stored, default exists", {}, std::nullopt, false, true, false, true, std::nullopt, ""},
    };
    // The default directory exists only from the accepted default case on.
    ASSERT_FALSE(std::filesystem::exists(def.toStdString()));
    for (const Case& c : cases) {
        store.clear();
        if (c.stored) store.setValue("strDataDir", *c.stored);
        if (c.reset) store.setValue("fReset", true);
        // Written out to the store at once, because showIfNeeded may open the settings through an
        // object of its own.
        store.sync();
        Args(c.args);
        const Decision d{RunIntro(c.accept)};
        store.sync();
        EXPECT_EQ(d.shown, c.shown) << c.name;
        EXPECT_EQ(d.result, c.result) << c.name;
        if (c.shown) {
            EXPECT_EQ(d.shown_path, c.stored.value_or(def)) << c.name;
        }
        EXPECT_EQ(store.contains("strDataDir"), c.stored_after.has_value()) << c.name;
        if (c.stored_after) {
            EXPECT_EQ(store.value("strDataDir").toString(), *c.stored_after) << c.name;
        }
        if (c.shown && c.result) {
            // The fallback is true, so a key that is missing fails here as well; the dialog has to
            // store false.
            EXPECT_FALSE(store.value("fReset", true).toBool()) << c.name;
        }
        if (c.reset && !c.shown) {
            EXPECT_TRUE(store.value("fReset").toBool()) << c.name;
        }
        EXPECT_EQ(g_args.GetArg("-datadir", ""), c.datadir_after) << c.name;
        if (std::string{c.name} == "cancelled") {
            EXPECT_FALSE(std::filesystem::exists(def.toStdString()));
        }
    }
    // The accepted default was made with its wallets folder.
    EXPECT_TRUE(std::filesystem::is_directory(def.toStdString() + "/wallets"));
    // Removed so that the next run again starts without the default directory, which the assertion
    // above the loop needs.
    std::filesystem::remove_all(def.toStdString());
    store.clear();
}

TEST(IntroDecisionTests, ACustomChoiceIsCreatedAndAnUncreatableOneAsksAgain)
{
    guitest::App();
    const testlib::TempDir dir;
    QSettings store{QAPP_ORG_NAME, QAPP_APP_NAME_DEFAULT};
    store.clear();
    Args({"-choosedatadir"});
    const QString chosen{QString::fromStdString(dir.text() + "/chosen/deep")};
    const Decision d{RunIntro(true, chosen)};
    EXPECT_TRUE(d.result);
    EXPECT_TRUE(std::filesystem::is_directory(chosen.toStdString() + "/wallets"));
    EXPECT_EQ(store.value("strDataDir").toString(), chosen);
    EXPECT_EQ(g_args.GetArg("-datadir", ""), chosen.toStdString());
    // No -prune: the dialog's choice comes back (0 or a size, by free space).
    EXPECT_TRUE(d.prune.has_value());

    // A regular file can be neither a data directory nor the parent of one, so creation fails for
    // both paths.
    std::ofstream{dir.text() + "/file"} << "x";
    for (const std::string& bad : {dir.text() + "/file", dir.text() + "/file/under"}) {
        store.clear();
        Args({"-choosedatadir"});
        int boxes{0};
        const Decision again{RunIntro(true, QString::fromStdString(bad), &boxes)};
        EXPECT_FALSE(again.result) << bad;
        EXPECT_EQ(boxes, 1) << bad;
        // The dialog came back with the path the user had typed.
        EXPECT_EQ(again.shown_path, QString::fromStdString(bad)) << bad;
        EXPECT_FALSE(store.contains("strDataDir")) << bad;
    }
    // A stored path that cannot be tested counts as missing, shown as stored.
    const QString malformed{QString::fromStdString(dir.text() + "/" + std::string(5000, 'x'))};
    store.clear();
    // A single name of 5000 characters is longer than common file systems take, so testing the
    // path ends in an error, not in a plain no.
    store.setValue("strDataDir", malformed);
    Args({});
    const Decision odd{RunIntro(false)};
    EXPECT_TRUE(odd.shown);
    EXPECT_EQ(odd.shown_path, malformed);
    store.clear();
}

TEST(IntroDecisionTests, AConfiguredPruneGivesNoChoice)
{
    guitest::App();
    const testlib::TempDir dir;
    QSettings store{QAPP_ORG_NAME, QAPP_APP_NAME_DEFAULT};
    store.clear();
    Args({"-prune=550", "-choosedatadir"});
    const Decision d{RunIntro(true, QString::fromStdString(dir.text() + "/d"))};
    EXPECT_TRUE(d.shown);
    EXPECT_TRUE(d.result);
    // With -prune on the command line the dialog only shows the size, so no value comes back that
    // could replace it.
    EXPECT_FALSE(d.prune.has_value());
    store.clear();
}

TEST(IntroDecisionTests, WithoutHomeTheErrorEndsTheProgramWithOne)
{
    guitest::App();
    Args({});
    const std::string home{std::getenv("HOME")};
    unsetenv("HOME");
    bool box{false};
    guitest::AnswerNextBox([&](QMessageBox& b) {
        box = true;
        EXPECT_EQ(b.windowTitle(), "Veltrix");
        EXPECT_TRUE(b.text().contains("HOME")) << b.text().toStdString();
        return b.button(QMessageBox::Ok);
    });
    // shown and exit_status start at the opposite of what is expected, so the checks prove that
    // both are set.
    bool shown{true};
    std::optional<int64_t> prune;
    int exit_status{0};
    EXPECT_FALSE(Intro::showIfNeeded(shown, prune, exit_status));
    setenv("HOME", home.c_str(), 1);
    EXPECT_TRUE(box);
    EXPECT_FALSE(shown);
    EXPECT_EQ(exit_status, 1);
}

} // namespace

namespace {

// A prune size in the configuration file was unknown to the dialog; it
// stays, and the choice is logged as not applied.
TEST(IntroPruneChoiceTests, AConfiguredPruneOutlivesTheChoice)
{
    const testlib::TempDir dir;
    std::filesystem::create_directories(dir.text() + "/regtest");
    std::ofstream{dir.text() + "/veltrix.conf"} << "prune=550\n";
    guitest::AppRig rig{{}, /*make_window=*/false, dir.text()};
    testlib::LogCapture log;
    const std::string before{rig.node().getPersistentSetting("prune").write()};
    // 4 GB is 3814.7 MiB, rounded up to 3815; the log line has to name this size beside the one
    // that stays in force.
    ApplyFirstRunPruneChoice(*rig.app, int64_t{3815});
    ApplyFirstRunPruneChoice(*rig.app, std::nullopt);
    EXPECT_EQ(rig.node().getPersistentSetting("prune").write(), before);
    EXPECT_NE(log.Take().find("The first-run dialog's prune choice (3815 MiB) is not applied: -prune=550 stays in force"),
              std::string::npos);
}

TEST(IntroPruneChoiceTests, WithoutAConfiguredPruneTheChoiceIsApplied)
{
    guitest::AppRig rig{{}, /*make_window=*/false};
    OptionsModel& model{*rig.app->getOptionsModel()};
    const std::string before{rig.node().getPersistentSetting("prune").write()};
    // No choice leaves the setting alone. This comes first, because once a choice is applied
    // -prune counts as set.
    ApplyFirstRunPruneChoice(*rig.app, std::nullopt);
    EXPECT_EQ(rig.node().getPersistentSetting("prune").write(), before);
    // 1907 MiB is 1.9996 GB, rounded up to 2 GB, stored in MiB as text.
    ApplyFirstRunPruneChoice(*rig.app, int64_t{1907});
    EXPECT_EQ(rig.node().getPersistentSetting("prune").get_val_str(), std::to_string(pruneGBToMiB(2)));
    EXPECT_TRUE(model.getOption(OptionsModel::Prune).toBool());
    EXPECT_EQ(model.getOption(OptionsModel::PruneSize).toInt(), 2);
}

// The box left unchecked: no pruning. (A choice once applied counts as a
// set -prune, so each choice gets its own start.)
TEST(IntroPruneChoiceTests, AnUncheckedBoxLeavesPruningOff)
{
    guitest::AppRig rig{{}, /*make_window=*/false};
    // Zero is a choice to keep pruning off, unlike an empty value, which means that nothing was
    // chosen.
    ApplyFirstRunPruneChoice(*rig.app, int64_t{0});
    EXPECT_FALSE(rig.app->getOptionsModel()->getOption(OptionsModel::Prune).toBool());
}

} // namespace
