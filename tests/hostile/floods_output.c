/* A neant that prints 2 GB. */
#include <string.h>
#include <unistd.h>

int main(void)
{
    static char block[1 << 20];
    memset(block, 'y', sizeof block);
    for (int i = 0; i < 2048; ++i)
        if (write(1, block, sizeof block) < 0)
            return 1;
    return 0;
}
