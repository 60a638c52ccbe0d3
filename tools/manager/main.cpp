// Travane: manages a smart card through its own minidriver.
#include "travane_app.h"

CTravaneApp theApp;

int main(int argc, char** argv) { return theApp.Run(argc, argv); }
