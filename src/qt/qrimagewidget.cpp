#include <qt/qrimagewidget.h>

#include <qt/guiutil.h>

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDrag>
#include <QFileInfo>
#include <QFont>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>

#include <qrencode.h>

#include <fstream>

QRImageWidget::QRImageWidget(QWidget* parent) : QLabel(parent), contextMenu{new QMenu(this)}
{
    QAction* save_action{new QAction(tr("&Save Image…"), this)};
    connect(save_action, &QAction::triggered, this, &QRImageWidget::saveImage);
    contextMenu->addAction(save_action);
    QAction* copy_action{new QAction(tr("&Copy Image"), this)};
    connect(copy_action, &QAction::triggered, this, &QRImageWidget::copyImage);
    contextMenu->addAction(copy_action);
}

bool QRImageWidget::setCodeText(const QString& text, const QString& caption)
{
    setText("");
    if (text.isEmpty()) return false;

    if (text.size() > QR_MAX_TEXT_LENGTH) {
        setText(tr("Resulting URI too long, try to reduce the text for label / message."));
        return false;
    }

    QRcode* code{QRcode_encodeString(text.toUtf8().constData(), 0, QR_ECLEVEL_L, QR_MODE_8, 1)};
    if (!code) {
        setText(tr("Error encoding URI into QR Code."));
        return false;
    }
    const int width{code->width};
    QImage modules(width + 8, width + 8, QImage::Format_RGB32);
    modules.fill(0xffffff);
    const unsigned char* p{code->data};
    for (int y = 0; y < width; ++y) {
        for (int x = 0; x < width; ++x) {
            modules.setPixel(x + 4, y + 4, ((*p & 1) ? 0x0 : 0xffffff));
            ++p;
        }
    }
    QRcode_free(code);

    // Without a caption the canvas is just the code: no side margins.
    const bool captioned{!caption.isEmpty()};
    const int side{captioned ? QR_IMAGE_SIZE + 2 * QR_IMAGE_MARGIN : QR_IMAGE_SIZE};
    QImage canvas(side, side, QImage::Format_RGB32);
    canvas.fill(0xffffff);
    QPainter painter(&canvas);
    const int left{captioned ? QR_IMAGE_MARGIN : 0};
    painter.drawImage(left, 0, modules.scaled(QR_IMAGE_SIZE, QR_IMAGE_SIZE, Qt::IgnoreAspectRatio, Qt::FastTransformation));

    if (captioned) {
        QRect caption_box{canvas.rect()};
        caption_box.setHeight(QR_IMAGE_SIZE + QR_IMAGE_TEXT_MARGIN);
        QFont font{GUIUtil::fixedPitchFont()};
        font.setStretch(QFont::SemiCondensed);
        font.setLetterSpacing(QFont::AbsoluteSpacing, 1);
        const qreal font_size{GUIUtil::calculateIdealFontSize(side - 2 * QR_IMAGE_TEXT_MARGIN, caption, font)};
        font.setPointSizeF(font_size);
        painter.setFont(font);
        painter.drawText(caption_box, Qt::AlignBottom | Qt::AlignHCenter, caption);
    }
    painter.end();

    setPixmap(QPixmap::fromImage(canvas));
    return true;
}

QImage QRImageWidget::currentImage() const
{
    if (!GUIUtil::HasPixmap(this)) return QImage();
    return pixmap().toImage();
}

void QRImageWidget::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && GUIUtil::HasPixmap(this)) {
        event->accept();
        auto* mime{new QMimeData};
        mime->setImageData(currentImage());
        auto* drag{new QDrag(this)};
        drag->setMimeData(mime);
        drag->exec();
    } else {
        QLabel::mousePressEvent(event);
    }
}

void QRImageWidget::saveImage()
{
    if (!GUIUtil::HasPixmap(this)) return;
    const QString name{GUIUtil::getSaveFileName(this, tr("Save QR Code"), QString(), tr("PNG Image") + " (*.png)", nullptr)};
    if (name.isEmpty()) return;

    // Encoded in memory and written through the UTF-8 path, so that names
    // outside the local 8-bit encoding reach the file system intact.
    QByteArray bytes;
    bool ok;
    {
        QBuffer buffer(&bytes);
        ok = buffer.open(QIODevice::WriteOnly) &&
             currentImage().save(&buffer, QFileInfo(name).suffix().toLatin1().constData());
    }
    if (ok) {
        std::ofstream file{GUIUtil::QStringToPath(name), std::ios_base::binary | std::ios_base::trunc};
        file.write(bytes.constData(), bytes.size());
        file.close();
        ok = !file.fail();
    }
    if (!ok) {
        QMessageBox::critical(this, tr("Save QR Code"), tr("The QR code image could not be saved to %1.").arg(name));
    }
}

void QRImageWidget::copyImage()
{
    if (!GUIUtil::HasPixmap(this)) return;
    QApplication::clipboard()->setImage(currentImage());
}

void QRImageWidget::contextMenuEvent(QContextMenuEvent* event)
{
    if (!GUIUtil::HasPixmap(this)) return;
    GUIUtil::PopupMenu(contextMenu, event->globalPos());
}
