// The network traffic graph: received (green) and sent (red) bytes per
// second over the chosen range, 800 samples per direction, scaled to the
// largest sample with grid lines at powers of ten. GUI thread only.
#ifndef VELTRIX_QT_TRAFFICGRAPHWIDGET_H
#define VELTRIX_QT_TRAFFICGRAPHWIDGET_H

#include <QQueue>
#include <QWidget>

#include <chrono>
#include <cstdint>

class ClientModel;
class QPaintEvent;
class QPainterPath;
class QTimer;

// Samples kept per direction, and the samples that one range spans.
inline constexpr int TRAFFIC_SAMPLE_COUNT{800};

class TrafficGraphWidget : public QWidget
{
    Q_OBJECT

public:
    explicit TrafficGraphWidget(QWidget* parent = nullptr);
    void setClientModel(ClientModel* model);
    std::chrono::minutes getGraphRange() const { return m_range; }
    int sampleInterval() const;

    const QQueue<float>& samplesInForTest() const { return m_samples_in; }
    const QQueue<float>& samplesOutForTest() const { return m_samples_out; }

protected:
    void paintEvent(QPaintEvent*) override;

public Q_SLOTS:
    void updateRates();
    void setGraphRange(std::chrono::minutes new_range);
    void clear();

private:
    void paintPath(QPainterPath& path, const QQueue<float>& samples);

    QTimer* m_sample_timer{nullptr};
    float m_max_rate{0.0f};
    std::chrono::minutes m_range{0};
    QQueue<float> m_samples_in;
    QQueue<float> m_samples_out;
    uint64_t m_last_bytes_in{0};
    uint64_t m_last_bytes_out{0};
    ClientModel* m_client_model{nullptr};
};

#endif // VELTRIX_QT_TRAFFICGRAPHWIDGET_H
