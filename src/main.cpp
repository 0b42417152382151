// Program entry.
#include "main_app.h"

int main() { return kelvaro::runApp(); }
