// Does nothing: the cost of starting a process, and the size of an
// executable, that the tool is measured against.
int main()
{
    return 0;
}
