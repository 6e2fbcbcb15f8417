/*
 * Turns edits of the path field into background disk checks and their answers into dialog state.
 * The text slot disables OK and stores the path through checkPath, FreespaceChecker::check
 * measures it on the worker thread, and setStatus shows the reply and enables OK unless it is an
 * error. updatePruneLabels works out the space needed and updateFreeSpaceLabel compares it with
 * the space measured, so after a change the first must run before the second. showIfNeeded drives
 * the dialog and saves the path only once a directory has been accepted.
 */
#include <qt/intro.h>

#include <chainparams.h>
#include <common/args.h>
#include <logging.h>
#include <node/interface_ui.h>
#include <qt/guiconstants.h>
#include <qt/guiutil.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/translation.h>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSpacerItem>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

namespace {

// Decimal gigabytes, while -prune counts in MiB, hence the conversions between the two.
constexpr uint64_t GB_BYTES{1000000000};

// The static is built on first use, and returning a reference lets the setter and the checker
// share one hook.
std::function<void(const QString&)>& CheckHook()
{
    static std::function<void(const QString&)> hook;
    return hook;
}

// Rounds down: 2 GB is 2000000000 / 1048576 = 1907 MiB. The Intro constructor rounds up on the way
// back, so 1907 MiB shows as 2 GB again. Even the largest int times GB_BYTES fits in 64 bits.
int64_t PruneGBToMiB(int gb) { return static_cast<int64_t>(gb) * GB_BYTES / 1048576; }

} // namespace

void FreespaceChecker::SetCheckHookForTest(std::function<void(const QString&)> hook) { CheckHook() = std::move(hook); }

void FreespaceChecker::check()
{
    // Taking the path also clears the pending flag, so an edit made from here on requests another
    // check.
    const QString text{m_intro->pathToCheck()};
    if (CheckHook()) CheckHook()(text);
    int status{ST_OK};
    QString message{tr("A new data directory will be created.")};
    quint64 available{0};
    try {
        const std::filesystem::path path{GUIUtil::QStringToPath(text)};
        // The nearest existing ancestor holds the new directory's volume.
        std::filesystem::path ancestor{path};
        std::filesystem::path last;
        // With /a/b/c given and only /a present, this climbs twice and stops at /a. A root is its
        // own parent, which the comparison with last catches. A bare relative name has no parent
        // to climb to, so if it does not exist, space() throws and the path is reported as an
        // error.
        while (ancestor.has_parent_path() && !std::filesystem::exists(ancestor)) {
            ancestor = ancestor.parent_path();
            if (ancestor == last) break;
            last = ancestor;
        }
        available = std::filesystem::space(ancestor).available;
        // An existing directory is accepted with a different hint. A file in its place is an
        // error, though the measured space still goes out with the reply.
        if (std::filesystem::exists(path)) {
            if (std::filesystem::is_directory(path)) {
                message = tr("Directory already exists. Add %1 if you intend to create a new directory here.")
                              .arg("<code>" + QDir::toNativeSeparators("/") + tr("name") + "</code>");
            } else {
                status = ST_ERROR;
                message = tr("Path already exists, and is not a directory.");
            }
        }
    } catch (const std::exception&) {
        // Nothing escapes to the worker thread; a figure already measured
        // stays.
        status = ST_ERROR;
        message = tr("Cannot create data directory here.");
    }
    // The dialog lives on another thread, so Qt queues this and setStatus runs there later.
    Q_EMIT reply(status, message, available);
}

// Plain pointers to the dialog's widgets. Qt's parent chain owns the widgets, so destroying a Form
// deletes none of them.
struct Intro::Form {
    QLabel* welcomeLabel;
    QLabel* storageLabel;
    QLabel* sizeWarningLabel;
    QRadioButton* dataDirDefault;
    QRadioButton* dataDirCustom;
    QLineEdit* dataDirectory;
    QPushButton* ellipsisButton;
    QLabel* freeSpace;
    QLabel* errorMessage;
    QLabel* lblExplanation1;
    QLabel* lblExplanation2;
    QLabel* lblExplanation3;
    QCheckBox* prune;
    QSpinBox* pruneGB;
    QLabel* lblPruneSuffix;
    QDialogButtonBox* buttonBox;

    // Builds the layout in code. Placeholders such as %1 stay in the texts until the Intro
    // constructor fills them. The object names are not just labels: connectSlotsByName uses them
    // to find the on_ slots, so renaming a widget here silently disconnects its slot.
    explicit Form(QDialog* dialog)
    {
        dialog->setObjectName("Intro");
        dialog->setWindowTitle(tr("Welcome"));
        dialog->resize(674, 447);
        auto* layout{new QVBoxLayout(dialog)};
        const auto label{[&](const char* name, const QString& text) {
            auto* l{new QLabel(text, dialog)};
            l->setObjectName(name);
            l->setWordWrap(true);
            return l;
        }};
        welcomeLabel = label("welcomeLabel", tr("Welcome to %1."));
        welcomeLabel->setStyleSheet("QLabel { font-style:italic; }");
        layout->addWidget(welcomeLabel);
        layout->addItem(new QSpacerItem(20, 15, QSizePolicy::Minimum, QSizePolicy::Minimum));
        storageLabel = label("storageLabel", tr("As this is the first time the program is launched, you can choose "
                                                "where %1 will store its data."));
        layout->addWidget(storageLabel);
        sizeWarningLabel = label("sizeWarningLabel", {});
        layout->addWidget(sizeWarningLabel);
        dataDirDefault = new QRadioButton(tr("Use the default data directory"), dialog);
        dataDirDefault->setObjectName("dataDirDefault");
        layout->addWidget(dataDirDefault);
        dataDirCustom = new QRadioButton(tr("Use a custom data directory:"), dialog);
        dataDirCustom->setObjectName("dataDirCustom");
        layout->addWidget(dataDirCustom);

        auto* indent{new QHBoxLayout()};
        indent->setSpacing(0);
        indent->addItem(new QSpacerItem(60, 20, QSizePolicy::Fixed, QSizePolicy::Minimum));
        auto* column{new QVBoxLayout()};
        auto* row{new QHBoxLayout()};
        dataDirectory = new QLineEdit(dialog);
        dataDirectory->setObjectName("dataDirectory");
        row->addWidget(dataDirectory);
        ellipsisButton = new QPushButton(QString::fromUtf8("\xe2\x80\xa6"), dialog);
        ellipsisButton->setObjectName("ellipsisButton");
        ellipsisButton->setMaximumWidth(30);
        ellipsisButton->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
        // Push buttons in a dialog are auto-default otherwise, and Enter in the path field could
        // open the directory picker.
        ellipsisButton->setAutoDefault(false);
        row->addWidget(ellipsisButton);
        column->addLayout(row);
        column->addItem(new QSpacerItem(20, 5, QSizePolicy::Minimum, QSizePolicy::Fixed));
        freeSpace = label("freeSpace", {});
        freeSpace->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
        column->addWidget(freeSpace);
        column->addItem(new QSpacerItem(20, 5, QSizePolicy::Minimum, QSizePolicy::Fixed));
        errorMessage = label("errorMessage", {});
        // The checker's hint for an existing directory contains a code tag.
        errorMessage->setTextFormat(Qt::RichText);
        errorMessage->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
        column->addWidget(errorMessage);
        indent->addLayout(column);
        layout->addLayout(indent);

        lblExplanation1 = label("lblExplanation1",
                                tr("When you click OK, %1 will begin to download and process the full %4 block chain "
                                   "(%2 GB) starting with the earliest transactions in %3 when %4 initially launched."));
        layout->addWidget(lblExplanation1);
        lblExplanation2 = label("lblExplanation2",
                                tr("This initial synchronisation is very demanding, and may expose hardware problems "
                                   "with your computer that had previously gone unnoticed. Each time you run %1, it "
                                   "will continue downloading where it left off."));
        layout->addWidget(lblExplanation2);
        lblExplanation3 = label("lblExplanation3",
                                tr("If you have chosen to limit block chain storage (pruning), the historical data "
                                   "must still be downloaded and processed, but will be deleted afterward to keep your "
                                   "disk usage low."));
        layout->addWidget(lblExplanation3);

        auto* prune_row{new QHBoxLayout()};
        prune_row->setObjectName("pruneOptLayout");
        prune = new QCheckBox(tr("Limit block chain storage to"), dialog);
        prune->setObjectName("prune");
        prune->setToolTip(tr("Reverting this setting requires re-downloading the entire blockchain. It is faster to "
                             "download the full chain first and prune it later. Disables some advanced features."));
        prune_row->addWidget(prune);
        pruneGB = new QSpinBox(dialog);
        pruneGB->setObjectName("pruneGB");
        pruneGB->setSuffix(tr(" GB"));
        prune_row->addWidget(pruneGB);
        lblPruneSuffix = new QLabel(dialog);
        lblPruneSuffix->setObjectName("lblPruneSuffix");
        lblPruneSuffix->setBuddy(pruneGB);
        prune_row->addWidget(lblPruneSuffix);
        prune_row->addStretch(1);
        layout->addLayout(prune_row);
        layout->addStretch(1);

        buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Horizontal, dialog);
        buttonBox->setObjectName("buttonBox");
        // accept and reject set the result of exec, which showIfNeeded tests.
        QObject::connect(buttonBox, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
        QObject::connect(buttonBox, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
        layout->addWidget(buttonBox);
    }

    // Form is no QObject, so it looks its texts up in the Intro context by itself.
    static QString tr(const char* text) { return QCoreApplication::translate("Intro", text); }
};

// Fills in the texts and starting values before connecting the signals, so that none of this setup
// counts as a choice by the user. The worker starts last, when the widgets that setStatus touches
// exist.
Intro::Intro(QWidget* parent, int64_t blockchain_size_gb, int64_t chain_state_size_gb)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_blockchain_size_gb{blockchain_size_gb}, m_chain_state_size_gb{chain_state_size_gb}
{
    const int64_t prune_arg{g_args.GetIntArg("-prune", 0)};
    // Off, manual pruning and nonsense alike start from the smallest target.
    // A huge value must not overflow the conversion; the size box ends at
    // the largest int anyway.
    constexpr int64_t max_gb{std::numeric_limits<int>::max()};
    if (prune_arg <= 1) {
        m_prune_target_gb = 2;
    } else if (prune_arg > (std::numeric_limits<int64_t>::max() - int64_t{GB_BYTES}) / 1048576) {
        m_prune_target_gb = max_gb;
    } else {
        // Rounds up to whole gigabytes: 550 MiB is 576716800 bytes and becomes 1 GB, while 1908
        // MiB is 2000683008 bytes and becomes 3 GB.
        m_prune_target_gb = std::min(max_gb, (prune_arg * 1048576 + int64_t{GB_BYTES} - 1) / int64_t{GB_BYTES});
    }
    ui = std::make_unique<Form>(this);
    const QString name{"Veltrix"};
    ui->welcomeLabel->setText(ui->welcomeLabel->text().arg(name));
    ui->storageLabel->setText(ui->storageLabel->text().arg(name));
    // Each arg call replaces the lowest-numbered placeholder left, so the calls must stay in the
    // order %1 to %4.
    ui->lblExplanation1->setText(ui->lblExplanation1->text()
                                     .arg(name)
                                     .arg(m_blockchain_size_gb)
                                     .arg(2009)
                                     .arg(tr("Veltrix")));
    ui->lblExplanation2->setText(ui->lblExplanation2->text().arg(name));
    // The range comes before setValue, which would otherwise clamp to the spin box's default
    // maximum of 99.
    ui->pruneGB->setRange(1, std::numeric_limits<int>::max());
    if (g_args.IsArgSet("-prune")) {
        // The configured choice stands; the dialog only shows it.
        m_prune_checkbox_is_default = false;
        ui->prune->setChecked(prune_arg > 0);
        ui->prune->setEnabled(false);
    }
    ui->pruneGB->setValue(static_cast<int>(m_prune_target_gb));
    ui->pruneGB->setToolTip(ui->prune->toolTip());
    ui->lblPruneSuffix->setToolTip(ui->prune->toolTip());
    updatePruneLabels(ui->prune->isChecked());
    // toggled also fires when setStatus ticks the box, so once the automatic choice has changed
    // it, later disk checks leave it alone.
    connect(ui->prune, &QCheckBox::toggled, this, [this](bool checked) {
        m_prune_checkbox_is_default = false;
        updatePruneLabels(checked);
        updateFreeSpaceLabel();
    });
    connect(ui->pruneGB, qOverload<int>(&QSpinBox::valueChanged), this, [this](int value) {
        m_prune_target_gb = value;
        updatePruneLabels(ui->prune->isChecked());
        updateFreeSpaceLabel();
    });
    QMetaObject::connectSlotsByName(this);
    startFreespaceThread();
}

Intro::~Intro()
{
    // Frees only the pointer struct; the widgets go with the dialog itself. A reply that the
    // worker queues during the wait is not delivered, as no event loop runs here and Qt drops
    // events pending for a destroyed object.
    ui.reset();
    // The checker may be inside pathToCheck; it must be done before the
    // fields it reads go away.
    m_thread->quit();
    m_thread->wait();
}

QString Intro::dataDirectory() const { return ui->dataDirectory->text(); }

bool Intro::pruneChecked() const { return ui->prune->isChecked(); }

// Puts the path in the field and makes the radio buttons and the field's enabled state match it. A
// changed text fires on_dataDirectory_textChanged and with it a new disk check; setting the same
// text again fires nothing.
void Intro::setDataDirectory(const QString& dir)
{
    ui->dataDirectory->setText(dir);
    QString default_dir;
    try {
        default_dir = GUIUtil::getDefaultDataDirectory();
    } catch (const std::exception&) {
    }
    const bool is_default{dir == default_dir};
    (is_default ? ui->dataDirDefault : ui->dataDirCustom)->setChecked(true);
    ui->dataDirectory->setEnabled(!is_default);
    ui->ellipsisButton->setEnabled(!is_default);
}

// Called by the checker on its own thread. Path and flag change under one lock, so an edit either
// lands in this read or finds the flag clear and requests a further check; no edit is lost.
QString Intro::pathToCheck()
{
    std::lock_guard lock{m_path_lock};
    m_check_pending = false;
    return m_path_to_check;
}

// Folds quick edits into one request: if /a, /ab and /abc arrive before the worker gets to the
// first, it is asked once and reads /abc.
void Intro::checkPath(const QString& dir)
{
    std::lock_guard lock{m_path_lock};
    m_path_to_check = dir;
    if (!m_check_pending) {
        m_check_pending = true;
        // Emitting under the lock works because the connection is queued to the worker. A direct
        // call would enter pathToCheck and lock the same mutex twice.
        Q_EMIT requestCheck();
    }
}

// Handles a reply on the GUI thread. An error clears the free space line and leaves OK disabled,
// while m_bytes_available keeps the last figure that came without an error.
void Intro::setStatus(int status, const QString& message, quint64 bytesAvailable)
{
    if (status == FreespaceChecker::ST_ERROR) {
        ui->errorMessage->setText(tr("Error") + ": " + message);
        ui->errorMessage->setStyleSheet("QLabel { color: #800000 }");
        ui->freeSpace->setText({});
    } else {
        ui->errorMessage->setText(message);
        ui->errorMessage->setStyleSheet({});
        // Stored before the box is set, because the toggled handler reads it to redraw the label.
        m_bytes_available = bytesAvailable;
        if (ui->prune->isEnabled() && m_prune_checkbox_is_default) {
            // Suggests pruning when the full chain plus 10 GB does not fit. With 600 GB of blocks
            // and 10 GB of state the limit is 620 GB, so 619 GB free ticks the box and 620 GB does
            // not.
            ui->prune->setChecked(m_bytes_available < static_cast<uint64_t>(m_blockchain_size_gb + m_chain_state_size_gb + 10) * GB_BYTES);
        }
        // Needed even after setChecked, which fires no signal when the state stays the same.
        updateFreeSpaceLabel();
    }
    ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(status != FreespaceChecker::ST_ERROR);
}

// There are three outcomes, here for 610 GB required: 500 GB free is too little and shown in red,
// 615 GB is enough but leaves under 10 GB and is shown in dark yellow, and 620 GB gets neither
// colour nor extra text.
void Intro::updateFreeSpaceLabel()
{
    const uint64_t free_gb{m_bytes_available / GB_BYTES};
    const uint64_t required{m_required_space_gb > 0 ? static_cast<uint64_t>(m_required_space_gb) : 0};
    QString text{tr("%n GB of space available", "", static_cast<int>(free_gb))};
    // Compared in bytes, so a fraction of a gigabyte is not lost. Past this test free_gb is at
    // least required, so the unsigned subtraction below cannot wrap.
    if (m_bytes_available < required * GB_BYTES) {
        text += " " + tr("(of %n GB needed)", "", static_cast<int>(required));
        ui->freeSpace->setStyleSheet("QLabel { color: #800000 }");
    } else if (free_gb - required >= 10) {
        ui->freeSpace->setStyleSheet({});
    } else {
        text += " " + tr("(%n GB needed for full chain)", "", static_cast<int>(required));
        ui->freeSpace->setStyleSheet("QLabel { color: #999900 }");
    }
    ui->freeSpace->setText(text + ".");
}

// Works out the space required and the texts that depend on it. It does not redraw the free space
// line; the signal handlers do that afterwards with updateFreeSpaceLabel.
void Intro::updatePruneLabels(bool prune_checked)
{
    m_required_space_gb = m_blockchain_size_gb + m_chain_state_size_gb;
    QString storage{tr("At least %1 GB of data will be stored in this directory, and it will grow over time.")};
    // A target above the chain size saves nothing and counts as a full copy. With 600 GB of blocks
    // and 10 GB of state, a 2 GB target needs 12 GB and a 700 GB target the full 610 GB.
    if (prune_checked && m_prune_target_gb <= m_blockchain_size_gb) {
        m_required_space_gb = m_prune_target_gb + m_chain_state_size_gb;
        storage = tr("Approximately %1 GB of data will be stored in this directory.");
    }
    ui->lblExplanation3->setVisible(prune_checked);
    ui->pruneGB->setEnabled(prune_checked);
    // The largest targets give more days than an int holds.
    const double days_d{static_cast<double>(m_prune_target_gb) * 1e9 / 324000000};
    // A 2 GB target gives 2000000000 / 324000000 = 6.17, cut to 6 days.
    const int days{days_d >= std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(days_d)};
    ui->lblPruneSuffix->setText(tr("(sufficient to restore backups %n day(s) old)", "", days));
    ui->sizeWarningLabel->setText(tr("%1 will download and store a copy of the Veltrix block chain.").arg("Veltrix") +
                                  " " + storage.arg(m_required_space_gb) + " " +
                                  tr("The wallet will also be stored in this directory."));
    // Showing or hiding the pruning text changes the height the dialog needs.
    adjustSize();
}

// The checker must have no parent, or moveToThread would refuse it; the pointer it receives is
// only its source of paths. It is deleted through deleteLater once the thread finishes, while the
// thread object belongs to the dialog.
void Intro::startFreespaceThread()
{
    m_thread = new QThread(this);
    auto* checker{new FreespaceChecker(this)};
    checker->moveToThread(m_thread);
    connect(checker, &FreespaceChecker::reply, this, &Intro::setStatus);
    connect(this, &Intro::requestCheck, checker, &FreespaceChecker::check);
    connect(m_thread, &QThread::finished, checker, &QObject::deleteLater);
    m_thread->start();
}

void Intro::on_dataDirectory_textChanged(const QString& arg1)
{
    // The new path is unproven until setStatus receives the answer.
    ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
    checkPath(arg1);
}

void Intro::on_ellipsisButton_clicked()
{
    const QString dir{QDir::toNativeSeparators(
        QFileDialog::getExistingDirectory(nullptr, tr("Choose data directory"), ui->dataDirectory->text()))};
    // A cancelled picker returns an empty string and leaves the field alone. Setting the text goes
    // through the textChanged slot just as typing does.
    if (!dir.isEmpty()) ui->dataDirectory->setText(dir);
}

// If the default directory cannot be determined, the field keeps its path.
void Intro::on_dataDirDefault_clicked()
{
    try {
        setDataDirectory(GUIUtil::getDefaultDataDirectory());
    } catch (const std::exception&) {
    }
}

// Only unlocks the field and the button: the path stays as it was, so no new check is needed.
void Intro::on_dataDirCustom_clicked()
{
    ui->dataDirectory->setEnabled(true);
    ui->ellipsisButton->setEnabled(true);
}

// An explicit -datadir skips everything; otherwise the stored path is tried, and the dialog comes
// last. Cancelling leaves the settings store untouched, fReset included, so a pending reset still
// brings up the dialog at the next start.
bool Intro::showIfNeeded(bool& did_show_intro, std::optional<int64_t>& prune_MiB, int& exit_status)
{
    did_show_intro = false;
    exit_status = 0;
    if (!g_args.GetArg("-datadir", "").empty()) return true;
    QString default_dir;
    try {
        default_dir = GUIUtil::getDefaultDataDirectory();
    } catch (const std::exception& e) {
        InitError(Untranslated(e.what()));
        QMessageBox::critical(nullptr, "Veltrix", QString::fromStdString(e.what()));
        exit_status = 1;
        return false;
    }
    // One store on every network: the one OptionsModel::Reset writes.
    QSettings settings{QAPP_ORG_NAME, QAPP_APP_NAME_DEFAULT};
    QString dir{settings.value("strDataDir", default_dir).toString()};
    std::error_code ec;
    // A stored path that cannot even be tested counts as missing.
    const bool exists{std::filesystem::exists(GUIUtil::QStringToPath(dir), ec) && !ec};
    // Any one of these four brings up the dialog. A stored path that exists, with no reset or
    // request, goes straight to the end.
    if (!exists || g_args.GetBoolArg("-choosedatadir", false) || settings.value("fReset", false).toBool() ||
        g_args.GetBoolArg("-resetguisettings", false)) {
        try {
            // Params() below needs a chain selected first, as the assumed sizes come from it.
            SelectParams(g_args.GetChainType());
        } catch (const std::exception&) {
            // The configuration step reports invalid network options.
            return true;
        }
        Intro intro{nullptr, static_cast<int64_t>(Params().GetAssumedBlockchainSizeGb()),
                    static_cast<int64_t>(Params().GetAssumedChainStateSizeGb())};
        intro.setDataDirectory(dir);
        intro.setWindowIcon(QIcon(":icons/veltrix"));
        did_show_intro = true;
        while (true) {
            if (!intro.exec()) return false;
            dir = intro.dataDirectory();
            try {
                // A throw from either call shows the error box and runs the same dialog again with
                // the entered path still in it. The wallets directory is tried only when the first
                // call returns true.
                if (TryCreateDirectories(GUIUtil::QStringToPath(dir))) {
                    TryCreateDirectories(GUIUtil::QStringToPath(dir) / "wallets");
                }
                break;
            } catch (const std::exception&) {
                QMessageBox::critical(nullptr, "Veltrix",
                                      tr("Error: Specified data directory \"%1\" cannot be created.").arg(dir));
            }
        }
        // A configured -prune stands; the dialog showed it without a choice.
        if (!g_args.IsArgSet("-prune")) {
            // An unticked box gives 0, which differs from the empty value that means no choice was
            // made. The target is capped to the int range, so the cast keeps its value.
            prune_MiB = intro.pruneChecked() ? PruneGBToMiB(static_cast<int>(intro.pruneTargetGB())) : 0;
        }
        // Written only after the directory calls went through, so a path that failed is not
        // remembered.
        settings.setValue("strDataDir", dir);
        settings.setValue("fReset", false);
    }
    // Reached with a stored path too, without any dialog. For the default directory -datadir stays
    // unset.
    if (dir != default_dir) {
        g_args.SoftSetArg("-datadir", fs::PathToUtf8(GUIUtil::QStringToPath(dir)));
    }
    return true;
}
