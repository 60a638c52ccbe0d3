// Quillet: computes the response to a token's administrator-key challenge.
#include "quillet_app.h"

CQuilletApp theApp;

int main(int argc, char** argv) { return theApp.Run(argc, argv); }
