// neant: a process that ends at once.
//
// It prints nothing, reads nothing and ends with status 0: the smallest
// process there is, to compare with the others in `top` or under `strace`.
//
//     $ neant; echo $?

int main()
{
    return 0;
}
