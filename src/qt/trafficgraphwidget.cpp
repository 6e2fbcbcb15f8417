/*
 * Samples the node's total byte counters on a timer, turns each growth into a rate and draws both
 * histories as filled curves. Each tick runs updateRates, which puts the newest rates at the front
 * of the queues, finds the new peak and asks for a repaint; paintEvent then scales everything to
 * that peak. setGraphRange changes the timer's interval and ends in clear, the one place that
 * starts the timer. The byte baselines are shared by setClientModel, updateRates and clear.
 */
#include <qt/trafficgraphwidget.h>

#include <interfaces/node.h>
#include <qt/clientmodel.h>

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace {
constexpr int GRAPH_MARGIN{10};
} // namespace

TrafficGraphWidget::TrafficGraphWidget(QWidget* parent) : QWidget(parent), m_sample_timer{new QTimer(this)}
{
    // The timer is a child of the widget, which deletes it, and it stays stopped here.
    connect(m_sample_timer, &QTimer::timeout, this, &TrafficGraphWidget::updateRates);
}

void TrafficGraphWidget::setClientModel(ClientModel* model)
{
    m_client_model = model;
    if (model) {
        // Starting from the current totals keeps traffic from before the model was set out of the
        // first sample.
        m_last_bytes_in = static_cast<uint64_t>(model->node().getTotalBytesRecv());
        m_last_bytes_out = static_cast<uint64_t>(model->node().getTotalBytesSent());
    }
}

int TrafficGraphWidget::sampleInterval() const { return m_sample_timer->interval(); }

// Traces from the right end of the baseline leftwards, newest sample first, and drops back to the
// baseline so that the fill reaches the axis.
void TrafficGraphWidget::paintPath(QPainterPath& path, const QQueue<float>& samples)
{
    const int h{height() - GRAPH_MARGIN * 2};
    const int w{width() - GRAPH_MARGIN * 2};
    const int bottom{height() - GRAPH_MARGIN};
    const int sample_count{static_cast<int>(samples.size())};
    int x{GRAPH_MARGIN + w};
    path.moveTo(x, bottom);
    for (int i{0}; i < sample_count; ++i) {
        // Multiplying before dividing matters: w / 800 would be 0 in a plot narrower than 800.
        // With w = 800, sample 0 lies at x = 810 and sample 799 at x = 11.
        x = GRAPH_MARGIN + w - w * i / TRAFFIC_SAMPLE_COUNT;
        const int y{bottom - static_cast<int>(h * samples.at(i) / m_max_rate)};
        path.lineTo(x, y);
    }
    path.lineTo(x, bottom);
}

void TrafficGraphWidget::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    // Without a positive peak the logarithm and the divisions below have no usable result, so only
    // the background is drawn.
    if (m_max_rate <= 0.0f) return;

    const QColor axis_col{Qt::gray};
    const int h{height() - GRAPH_MARGIN * 2};
    const int bottom{height() - GRAPH_MARGIN};
    painter.setPen(axis_col);
    painter.drawLine(GRAPH_MARGIN, bottom, width() - GRAPH_MARGIN, bottom);

    // The step is the largest power of ten not above the peak: a peak of 250 gives base 2, a step
    // of 100 and lines at 100 and 200.
    const int base{static_cast<int>(std::floor(std::log10(m_max_rate)))};
    const float val{std::pow(10.0f, static_cast<float>(base))};
    const QString units{tr("kB/s")};
    const float y_margin{2};
    painter.drawText(GRAPH_MARGIN, static_cast<int>(bottom - h * val / m_max_rate - y_margin),
                     QString("%1 %2").arg(val, 0, 'g', 6).arg(units));
    for (float y{val}; y < m_max_rate; y += val) {
        const int yy{static_cast<int>(bottom - h * y / m_max_rate)};
        painter.drawLine(GRAPH_MARGIN, yy, width() - GRAPH_MARGIN, yy);
    }
    // Three major lines or fewer: a finer scale between them.
    if (m_max_rate / val <= 3.0f) {
        painter.setPen(axis_col.darker());
        // For the peak of 250 the ratio is 2.5, so finer lines follow at every 10.
        const float val2{std::pow(10.0f, static_cast<float>(base - 1))};
        painter.drawText(GRAPH_MARGIN, static_cast<int>(bottom - h * val2 / m_max_rate - y_margin),
                         QString("%1 %2").arg(val2, 0, 'g', 6).arg(units));
        int count{1};
        for (float y{val2}; y < m_max_rate; y += val2, ++count) {
            // Every tenth line lies on a major line.
            if (count % 10 == 0) continue;
            const int yy{static_cast<int>(bottom - h * y / m_max_rate)};
            painter.drawLine(GRAPH_MARGIN, yy, width() - GRAPH_MARGIN, yy);
        }
    }

    painter.setRenderHint(QPainter::Antialiasing);
    if (!m_samples_in.empty()) {
        QPainterPath p;
        paintPath(p, m_samples_in);
        painter.fillPath(p, QColor(0, 255, 0, 128));
        painter.setPen(Qt::green);
        painter.drawPath(p);
    }
    if (!m_samples_out.empty()) {
        QPainterPath p;
        paintPath(p, m_samples_out);
        painter.fillPath(p, QColor(255, 0, 0, 128));
        painter.setPen(Qt::red);
        painter.drawPath(p);
    }
}

void TrafficGraphWidget::updateRates()
{
    if (!m_client_model) return;
    const uint64_t bytes_in{static_cast<uint64_t>(m_client_model->node().getTotalBytesRecv())};
    const uint64_t bytes_out{static_cast<uint64_t>(m_client_model->node().getTotalBytesSent())};
    const float interval{static_cast<float>(m_sample_timer->interval())};
    // Bytes per millisecond equal kB/s: 37500 bytes in 375 ms are 100 kB/s.
    const float in_rate_kilobytes_per_sec{static_cast<float>(bytes_in - m_last_bytes_in) / interval};
    const float out_rate_kilobytes_per_sec{static_cast<float>(bytes_out - m_last_bytes_out) / interval};
    m_samples_in.push_front(in_rate_kilobytes_per_sec);
    m_samples_out.push_front(out_rate_kilobytes_per_sec);
    m_last_bytes_in = bytes_in;
    m_last_bytes_out = bytes_out;

    while (m_samples_in.size() > TRAFFIC_SAMPLE_COUNT) m_samples_in.pop_back();
    while (m_samples_out.size() > TRAFFIC_SAMPLE_COUNT) m_samples_out.pop_back();

    // The peak is searched afresh on each tick, so the scale shrinks again once a burst has left
    // the queues.
    float tmax{0.0f};
    for (const float f : m_samples_in) tmax = std::max(tmax, f);
    for (const float f : m_samples_out) tmax = std::max(tmax, f);
    m_max_rate = tmax;
    update();
}

void TrafficGraphWidget::setGraphRange(std::chrono::minutes new_range)
{
    m_range = new_range;
    // Five minutes are 300000 ms, which gives one sample every 375 ms. Samples taken at the old
    // spacing would not fit the new time axis, so clear drops them.
    const auto msecs_per_sample{std::chrono::duration_cast<std::chrono::milliseconds>(m_range).count() /
                                TRAFFIC_SAMPLE_COUNT};
    m_sample_timer->stop();
    m_sample_timer->setInterval(static_cast<int>(msecs_per_sample));
    clear();
}

void TrafficGraphWidget::clear()
{
    m_sample_timer->stop();
    m_samples_out.clear();
    m_samples_in.clear();
    m_max_rate = 0.0f;
    if (m_client_model) {
        // Moves the baselines up to now, so that the first new sample doesn't include bytes from
        // before the reset.
        m_last_bytes_in = static_cast<uint64_t>(m_client_model->node().getTotalBytesRecv());
        m_last_bytes_out = static_cast<uint64_t>(m_client_model->node().getTotalBytesSent());
    }
    m_sample_timer->start();
}
