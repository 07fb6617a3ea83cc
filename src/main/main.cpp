// The program's entry; the installation run is wired in as it is built.
int main() { return 0; }
