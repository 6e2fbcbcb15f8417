// veltrix-qt: the node behind a window.
#include <qt/veltrix.h>

int main(int argc, char* argv[]) { return GuiMain(argc, argv); }
