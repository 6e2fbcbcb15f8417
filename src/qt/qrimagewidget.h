// A label that shows a text as a QR code, with an optional caption below,
// and lets the user save, copy or drag the image.
#ifndef VELTRIX_QT_QRIMAGEWIDGET_H
#define VELTRIX_QT_QRIMAGEWIDGET_H

#include <QImage>
#include <QLabel>

class QMenu;

// Longest text, in UTF-16 units, that is encoded.
static constexpr int QR_MAX_TEXT_LENGTH = 255;
// Side of the drawn code in pixels.
static constexpr int QR_IMAGE_SIZE = 300;
// Horizontal offset of the code on a canvas with a caption.
static constexpr int QR_IMAGE_MARGIN = 20;
// Height of the caption band and side margin of the caption.
static constexpr int QR_IMAGE_TEXT_MARGIN = 10;

class QRImageWidget : public QLabel
{
    Q_OBJECT

public:
    explicit QRImageWidget(QWidget* parent = nullptr);
    // True when an image is shown; otherwise the label may show why not.
    bool setCodeText(const QString& text, const QString& caption = QString());
    QImage currentImage() const;

public Q_SLOTS:
    void saveImage();
    void copyImage();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    QMenu* contextMenu;
};

#endif // VELTRIX_QT_QRIMAGEWIDGET_H
