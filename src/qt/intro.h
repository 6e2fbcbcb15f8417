// The first-run choice of the data directory. Intro::showIfNeeded decides,
// before the configuration is read, whether the "Welcome" dialog is needed,
// runs it until a creatable directory is chosen or the user cancels, stores
// the choice in the default-named GUI settings store and soft-sets -datadir.
// The dialog measures free space with a FreespaceChecker on its own worker
// thread; the two share only the path to check and the pending flag, under
// the path lock. Everything else runs on the GUI thread.
#ifndef VELTRIX_QT_INTRO_H
#define VELTRIX_QT_INTRO_H

#include <QDialog>
#include <QObject>
#include <QString>
#include <QThread>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;

// Answers, on the worker thread, whether a path can hold a data directory
// and how many bytes are free where it would be created.
class FreespaceChecker : public QObject
{
    Q_OBJECT

public:
    class PathQuery
    {
    public:
        virtual QString pathToCheck() = 0;

    protected:
        ~PathQuery() = default;
    };
    enum Status { ST_OK = 0, ST_ERROR = 1 };

    explicit FreespaceChecker(PathQuery* intro) : m_intro{intro} {}

    // Runs after the path was taken and before the file system is touched,
    // on the checker's thread; tests hold the checker there.
    static void SetCheckHookForTest(std::function<void(const QString&)> hook);

public Q_SLOTS:
    void check();

Q_SIGNALS:
    void reply(int status, const QString& message, quint64 available);

private:
    PathQuery* m_intro;
};

class Intro : public QDialog, public FreespaceChecker::PathQuery
{
    Q_OBJECT

public:
    explicit Intro(QWidget* parent = nullptr, int64_t blockchain_size_gb = 0, int64_t chain_state_size_gb = 0);
    ~Intro() override;

    QString dataDirectory() const;
    void setDataDirectory(const QString& dir);
    QString pathToCheck() override;

    // False when the user cancelled (the program ends with exit_status 0) or
    // the default directory is unknown (exit_status 1, after an error box).
    // prune_MiB gets the dialog's prune choice, and stays empty when no
    // dialog was accepted or -prune was given.
    static bool showIfNeeded(bool& did_show_intro, std::optional<int64_t>& prune_MiB, int& exit_status);

    bool pruneChecked() const;
    int64_t pruneTargetGB() const { return m_prune_target_gb; }
    int64_t requiredSpaceGB() const { return m_required_space_gb; }

Q_SIGNALS:
    void requestCheck();

public Q_SLOTS:
    void setStatus(int status, const QString& message, quint64 bytesAvailable);

private Q_SLOTS:
    void on_dataDirectory_textChanged(const QString& arg1);
    void on_ellipsisButton_clicked();
    void on_dataDirDefault_clicked();
    void on_dataDirCustom_clicked();

private:
    struct Form;
    void checkPath(const QString& dir);
    void updateFreeSpaceLabel();
    void updatePruneLabels(bool prune_checked);
    void startFreespaceThread();

    std::unique_ptr<Form> ui;
    bool m_prune_checkbox_is_default{true};
    QThread* m_thread{nullptr};
    std::mutex m_path_lock;
    bool m_check_pending{false};
    QString m_path_to_check;
    const int64_t m_blockchain_size_gb;
    const int64_t m_chain_state_size_gb;
    int64_t m_required_space_gb{0};
    uint64_t m_bytes_available{0};
    int64_t m_prune_target_gb{2};
};

#endif // VELTRIX_QT_INTRO_H
