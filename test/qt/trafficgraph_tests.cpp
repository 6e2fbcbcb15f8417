// The traffic graph rendered into an image and checked pixel by pixel:
// the black empty graph, the major and the finer grid, the sample window,
// the intervals of the ranges and the baseline that clear takes.
#include "fakenode.h"
#include "guitest.h"

#include <qt/clientmodel.h>
#include <qt/trafficgraphwidget.h>

#include <QColor>
#include <QImage>

#include <gtest/gtest.h>

#include <chrono>
#include <set>

namespace {

using namespace std::chrono_literals;

// 820 x 220: the plot is 800 x 200 inside the margins, the base line at 210.
constexpr int WIDTH{820};
constexpr int HEIGHT{220};
constexpr int BOTTOM{HEIGHT - 10};
constexpr int PLOT_H{HEIGHT - 20};

struct GraphRig {
    guitest::FakeNode node;
    ClientModel model{node, nullptr};
    TrafficGraphWidget graph;

    GraphRig()
    {
        graph.resize(WIDTH, HEIGHT);
        graph.setClientModel(&model);
        // 10 minutes: one sample every 750 ms, so 750 bytes are 1 kB/s.
        graph.setGraphRange(10min);
    }
    ~GraphRig() { model.stop(); }

    // One sample of the given rates in kB/s.
    void Sample(double in_rate, double out_rate)
    {
        node.bytes_in += static_cast<int64_t>(in_rate * 750);
        node.bytes_out += static_cast<int64_t>(out_rate * 750);
        graph.updateRates();
    }

    QImage Picture() { return graph.grab().toImage(); }
};

// Rows where a grid line of rate y lies, as the graph computes them.
int Row(float y, float max) { return static_cast<int>(BOTTOM - PLOT_H * y / max); }

TEST(TrafficGraphTests, NoTrafficDrawsOnlyBlack)
{
    guitest::App();
    GraphRig rig;
    for (int i{0}; i < 5; ++i) rig.Sample(0, 0);
    ASSERT_EQ(rig.graph.samplesInForTest().size(), 5);
    const QImage picture{rig.Picture()};
    for (int y{0}; y < picture.height(); ++y) {
        for (int x{0}; x < picture.width(); ++x) {
            ASSERT_EQ(picture.pixelColor(x, y), QColor(Qt::black)) << x << "," << y;
        }
    }
}

// The pixels of column x that are not black, top to bottom.
std::set<int> LitRows(const QImage& picture, int x, QColor colour)
{
    std::set<int> rows;
    for (int y{0}; y < picture.height(); ++y) {
        if (picture.pixelColor(x, y) == colour) rows.insert(y);
    }
    return rows;
}

TEST(TrafficGraphTests, HalfAKilobyteGetsFourMajorLinesAndNoFinerScale)
{
    guitest::App();
    GraphRig rig;
    rig.Sample(0.5, 0.25);
    const QImage picture{rig.Picture()};
    guitest::SaveScreenshot(rig.graph, "traffic_graph_half_kilobyte");
    // Away from the label and the curves.
    const int x{400};
    std::set<int> expected{BOTTOM};
    for (float y{0.1f}; y < 0.5f; y += 0.1f) expected.insert(Row(y, 0.5f));
    EXPECT_EQ(expected.size(), 5U);
    EXPECT_EQ(LitRows(picture, x, QColor(Qt::gray)), expected);
    EXPECT_TRUE(LitRows(picture, x, QColor(Qt::gray).darker()).empty());
    // The label "0.1 kB/s" sits just above the 0.1 line at the left.
    bool label{false};
    for (int y{Row(0.1f, 0.5f) - 14}; y < Row(0.1f, 0.5f); ++y) {
        for (int lx{10}; lx < 60; ++lx) label = label || picture.pixelColor(lx, y) != QColor(Qt::black);
    }
    EXPECT_TRUE(label);
}

TEST(TrafficGraphTests, TwentyFiveKilobytesAddTheFinerScale)
{
    guitest::App();
    GraphRig rig;
    rig.Sample(25, 1);
    const QImage picture{rig.Picture()};
    guitest::SaveScreenshot(rig.graph, "traffic_graph_finer_scale");
    const int x{400};
    EXPECT_EQ(LitRows(picture, x, QColor(Qt::gray)), (std::set<int>{Row(10, 25), Row(20, 25), BOTTOM}));
    std::set<int> finer;
    for (int k{1}; k <= 24; ++k) {
        if (k != 10 && k != 20) finer.insert(Row(static_cast<float>(k), 25));
    }
    EXPECT_EQ(finer.size(), 22U);
    EXPECT_EQ(LitRows(picture, x, QColor(Qt::gray).darker()), finer);
}

TEST(TrafficGraphTests, KeepsEightHundredSamplesAndClearTakesANewBaseline)
{
    guitest::App();
    GraphRig rig;
    for (int i{0}; i < 801; ++i) rig.Sample(i == 0 ? 9 : 1, 2);
    EXPECT_EQ(rig.graph.samplesInForTest().size(), 800);
    EXPECT_EQ(rig.graph.samplesOutForTest().size(), 800);
    // The oldest (the 9) is gone; the newest is first.
    EXPECT_EQ(rig.graph.samplesInForTest().back(), 1.0f);
    EXPECT_EQ(rig.graph.samplesOutForTest().front(), 2.0f);

    // Traffic before the clear does not count in the first sample after it.
    rig.node.bytes_in += 75000;
    rig.graph.clear();
    EXPECT_TRUE(rig.graph.samplesInForTest().empty());
    rig.Sample(3, 0);
    ASSERT_EQ(rig.graph.samplesInForTest().size(), 1);
    EXPECT_EQ(rig.graph.samplesInForTest().front(), 3.0f);
    EXPECT_EQ(rig.graph.samplesOutForTest().front(), 0.0f);

    // Without a model a tick takes no sample.
    rig.graph.setClientModel(nullptr);
    rig.graph.updateRates();
    EXPECT_EQ(rig.graph.samplesInForTest().size(), 1);
}

TEST(TrafficGraphTests, EachRangeSamplesEightHundredTimes)
{
    guitest::App();
    TrafficGraphWidget graph;
    EXPECT_EQ(graph.getGraphRange(), 0min);
    for (const auto& [range, interval] :
         {std::pair{5min, 375}, std::pair{30min, 2250}, std::pair{std::chrono::minutes{24h}, 108000}}) {
        graph.setGraphRange(range);
        EXPECT_EQ(graph.getGraphRange(), range);
        EXPECT_EQ(graph.sampleInterval(), interval);
    }
}

} // namespace
