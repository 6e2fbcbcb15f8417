#include <qt/modaloverlay.h>

ModalOverlay::ModalOverlay(bool, QWidget* parent) : QWidget(parent) { setVisible(false); }

void ModalOverlay::tipUpdate(int, const QDateTime&, double) {}

void ModalOverlay::setKnownBestHeight(int, const QDateTime&, bool) {}

void ModalOverlay::toggleVisibility() {}

void ModalOverlay::showHide(bool, bool) {}

void ModalOverlay::closeClicked() {}
