#ifndef TAMPONLIFO_TAMPON_H
#define TAMPONLIFO_TAMPON_H

// The two-slot stack of tamponlifo and its four plain operations. None of
// them locks or tests anything: deposer needs a stack that is not full,
// retirer one that is not empty, and est_plein / est_vide tell which. A
// caller that shares the stack with other threads holds the program's mutex
// around every call.

using type_element = char;

constexpr int TAILLE_TAMPON = 2;

struct type_tampon_lifo {
    type_element element[TAILLE_TAMPON];  // slot 0 is the bottom
    int nb_elements;                      // the top is element[nb_elements - 1]
};

// Puts e on top of a stack that is not full.
inline void deposer(type_tampon_lifo* tampon, type_element e)
{
    tampon->element[tampon->nb_elements] = e;
    tampon->nb_elements++;
}

// Takes the top off a stack that is not empty and returns it; the slot keeps
// its character, only the count goes down.
inline type_element retirer(type_tampon_lifo* tampon)
{
    tampon->nb_elements--;
    return tampon->element[tampon->nb_elements];
}

// 1 when the stack holds no element, else 0.
inline int est_vide(const type_tampon_lifo* tampon)
{
    return tampon->nb_elements == 0;
}

// 1 when both slots are taken, else 0.
inline int est_plein(const type_tampon_lifo* tampon)
{
    return tampon->nb_elements == TAILLE_TAMPON;
}

#endif
