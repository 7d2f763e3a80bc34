#ifndef CHRONOGRAMME_PAGE_ASSETS_H
#define CHRONOGRAMME_PAGE_ASSETS_H

// The style and the script of the page, from page/ (see page/embed.cmake).

namespace chrono {

extern const char kPageCss[];
extern const char kPageJs[];

}  // namespace chrono

#endif
