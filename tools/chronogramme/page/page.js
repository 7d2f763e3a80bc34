// The page of chronogramme --html: the run drawn on one canvas from the data
// that the page carries, to zoom and pan along time, with a cursor that
// reads every row and object at one instant and the trace lines of a hold.
// Nothing is fetched: the page opens from a file, offline.
'use strict';
(function () {
  const D = JSON.parse(document.getElementById('donnees').textContent);
  const HAUT = 24;            // pixels of a row
  const AXE = 30;             // pixels of the time axis above the rows
  const ETATS = ['absent', 'en vie', 'attend', 'lit, seul ou a plusieurs',
    'tient le semaphore ou le mutex'];
  const COULEURS = { 2: '#f0b955', 3: '#48a868', 4: '#2b6cb0' };
  const NOYAU = {
    j: ['#c05621', 'attend le jeton 414'], f: ['#d69e2e', 'attend la file 417'],
    c: ['#b7791f', 'attend le mutex des lecteurs 416'], s: ['#975a16', 'attend un autre semaphore'],
    m: ['#805ad5', 'attend le mutex'], p: ['#319795', 'attend un signal (pause)'],
    '.': ['#999999', 'en vie'],
  };
  const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
  const CODE = new Int8Array(128).fill(-1);
  for (let i = 0; i < 64; i++) CODE[ALPHABET.charCodeAt(i)] = i;

  // Numbers packed five bits a character, the low bits first; a character
  // of the upper half says that more follow.
  function unpack(s) {
    const out = [];
    let v = 0, f = 1;
    for (let i = 0; i < s.length; i++) {
      const c = CODE[s.charCodeAt(i)];
      v += (c & 31) * f;
      if (c < 32) { out.push(v); v = 0; f = 1; } else f *= 32;
    }
    return out;
  }

  // Rows: times in microseconds from the first stamp.
  const rangees = D.rangees.map(function (r) {
    const g = Object.assign({}, r);
    if (r.ch !== undefined) {
      const p = unpack(r.ch), t = [], e = [];
      let at = 0;
      const k = r.genre === 'pile' ? 4 : 8;
      for (const x of p) { at += Math.floor(x / k); t.push(at); e.push(x % k); }
      g.t = t; g.e = e;
    }
    if (r.li !== undefined) {
      const p = unpack(r.li), t = [], m = [];
      let at = 0;
      for (let i = 0; i + 1 < p.length; i += 2) { at += p[i]; t.push(at); m.push(p[i + 1]); }
      g.lt = t; g.lm = m;
    }
    return g;
  });
  const duree = Math.max(D.duree, 1);
  let v0 = 0, v1 = duree;          // the span shown
  let curseur = null;              // the cursor's time, or none
  let choisie = null;              // [row, index of change] of the hold shown

  const canvas = document.getElementById('toile');
  const zone = document.getElementById('zone');
  const bulle = document.getElementById('infobulle');
  const ctx = canvas.getContext('2d');

  function secondes(us) {
    const s = us / 1e6;
    const d = s < 10 ? 3 : s < 1000 ? 3 : 1;
    return s.toFixed(d).replace(/\.?0+$/, '').replace('.', ',');
  }
  // The drawing leaves a margin on each side for the labels of the ticks.
  const BORD = 16;
  function largeur() { return canvas.width / (window.devicePixelRatio || 1) - 2 * BORD; }
  function x(us) { return BORD + (us - v0) / (v1 - v0) * largeur(); }
  function temps(px) { return v0 + (px - BORD) / largeur() * (v1 - v0); }

  // The change of row `g` that holds at `us` (last at or before it).
  function indice(t, us) {
    let lo = 0, hi = t.length - 1, r = -1;
    while (lo <= hi) {
      const m = (lo + hi) >> 1;
      if (t[m] <= us) { r = m; lo = m + 1; } else hi = m - 1;
    }
    return r;
  }

  function ligneTexte(g, i) {
    const m = g.lm[i], texte = D.messages[m >> 1];
    if (m & 1) return texte;   // kept whole: not in the usual form
    const us = D.t0 + g.lt[i];
    const s = Math.floor(us / 1e6), u = us - s * 1e6;
    return (g.prefixe === 'threads' ? s + ':' + u + ': ' : 's : ' + s + ': ms : ' + u + ': ') + texte;
  }

  // The trace lines of a row from `a` to `b`, and the one that ends it.
  function lignes(g, a, b) {
    if (!g.lt) return [];
    const out = [];
    let i = indice(g.lt, a - 1);
    if (i < 0 || g.lt[i] < a) i++;
    for (; i < g.lt.length && g.lt[i] <= b; i++) out.push(ligneTexte(g, i));
    if (i < g.lt.length) out.push(ligneTexte(g, i));
    return out;
  }

  function dessine() {
    const dpr = window.devicePixelRatio || 1;
    const w = Math.max(200, zone.clientWidth);
    const h = AXE + HAUT * rangees.length + 4;
    canvas.width = w * dpr; canvas.height = h * dpr;
    canvas.style.width = w + 'px'; canvas.style.height = h + 'px';
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, w, h);
    // Ticks on round times, about every hundred pixels.
    const pas = (function () {
      const brut = (v1 - v0) / Math.max(1, w / 100);
      const p = Math.pow(10, Math.floor(Math.log10(brut)));
      for (const k of [1, 2, 5, 10]) if (k * p >= brut) return k * p;
      return 10 * p;
    })();
    ctx.font = '12px monospace'; ctx.fillStyle = '#4a5568'; ctx.strokeStyle = '#e2e8f0';
    ctx.textAlign = 'center';
    for (let t = Math.ceil(v0 / pas) * pas; t <= v1; t += pas) {
      const px = x(t);
      ctx.beginPath(); ctx.moveTo(px, AXE - 6); ctx.lineTo(px, h); ctx.stroke();
      ctx.fillText(secondes(t), px, AXE - 10);
    }
    rangees.forEach(function (g, k) { dessineRangee(g, AXE + k * HAUT, w); });
    if (curseur !== null) {
      ctx.strokeStyle = '#e53e3e'; ctx.lineWidth = 1.5;
      ctx.beginPath(); ctx.moveTo(x(curseur), AXE - 4); ctx.lineTo(x(curseur), h); ctx.stroke();
      ctx.lineWidth = 1;
    }
    document.getElementById('vue').textContent =
      'de ' + secondes(v0) + ' s a ' + secondes(v1) + ' s (' + secondes(v1 - v0) + ' s)';
  }

  // A row drawn a pixel column at a time: the strongest state that any of
  // its changes gives the column, so that a million changes cost no more
  // than the width.
  function dessineRangee(g, y, w) {
    const ym = y + HAUT / 2;
    if (g.genre === 'acteur' || g.genre === 'pile') {
      if (!g.t.length) return;
      const fort = new Int8Array(Math.ceil(w) + 1).fill(-1);
      let i = Math.max(0, indice(g.t, v0));
      for (; i < g.t.length && g.t[i] <= v1; i++) {
        const fin = i + 1 < g.t.length ? g.t[i + 1] : duree;
        let a = Math.floor(x(g.t[i])), b = Math.ceil(x(fin));
        a = Math.max(0, a); b = Math.min(w, Math.max(b, a + 1));
        const e = g.e[i];
        for (let p = a; p < b; p++) if (e > fort[p]) fort[p] = e;
      }
      let p = 0;
      while (p < w) {
        const e = fort[p];
        let q = p + 1;
        while (q < w && fort[q] === e) q++;
        if (g.genre === 'pile') {
          if (e >= 0) {
            ctx.fillStyle = '#8c8c8c';
            const hh = 16 * e / 2;
            if (e === 0) ctx.fillRect(p, ym + 7, q - p, 1);
            else ctx.fillRect(p, ym + 8 - hh, q - p, hh);
          }
        } else if (e === 1) {
          ctx.fillStyle = '#555555'; ctx.fillRect(p, ym, q - p, 1);
        } else if (e >= 2) {
          ctx.fillStyle = COULEURS[e];
          if (e === 2) ctx.fillRect(p, ym - 4, q - p, 8);
          else ctx.fillRect(p, ym - 8, q - p, 16);
        }
        p = q;
      }
    } else if (g.genre === 'noyau') {
      for (const s of g.vu) {
        const a = x(s[0]), b = Math.max(x(s[1]), a + 1);
        if (b < 0 || a > w) continue;
        if (!s[3]) { ctx.fillStyle = '#cbd5e0'; ctx.fillRect(a, ym - 4, b - a, 8); continue; }
        const n = NOYAU[s[2]];
        if (!n) continue;
        ctx.fillStyle = n[0];
        if (s[2] === '.') ctx.fillRect(a, ym, b - a, 1);
        else ctx.fillRect(a, ym - 6, b - a, 12);
      }
      for (const s of g.sig) {
        ctx.fillStyle = '#e53e3e';
        ctx.fillRect(x(s[0]), ym + 7, Math.max(2, x(s[1]) - x(s[0])), 3);
      }
      for (const s of g.x) {
        ctx.fillStyle = '#9b2c2c';
        ctx.fillRect(x(s[0]), ym - 10, Math.max(2, x(s[1]) - x(s[0])), 20);
      }
    } else if (g.genre === 'valeurs') {
      ctx.font = '11px monospace'; ctx.textAlign = 'center';
      for (let i = 0; i < g.v.length; i++) {
        const a = x(g.v[i][0]), b = i + 1 < g.v.length ? x(g.v[i + 1][0]) : x(duree);
        if (b < 0 || a > w || !g.v[i][3]) continue;
        ctx.fillStyle = '#edf2f7'; ctx.fillRect(a, ym - 8, b - a, 16);
        ctx.strokeStyle = '#a0aec0'; ctx.strokeRect(a, ym - 8, b - a, 16);
        if (b - a > 12) {
          ctx.fillStyle = '#1a202c';
          ctx.fillText(String(g.v[i][1]), (Math.max(a, 0) + Math.min(b, w)) / 2, ym + 4);
        }
      }
    }
  }

  // What a row says at `us`, in words.
  function etat(g, us) {
    if (g.genre === 'acteur') {
      const i = indice(g.t, us);
      return i < 0 ? 'absent' : ETATS[g.e[i]];
    }
    if (g.genre === 'pile') {
      const i = indice(g.t, us);
      return i < 0 ? '-' : g.e[i] + ' element' + (g.e[i] > 1 ? 's' : '') + ' dans la pile';
    }
    if (g.genre === 'noyau') {
      let mot = 'pas vu';
      for (const s of g.vu)
        if (s[0] <= us && us < s[1]) mot = s[3] ? (NOYAU[s[2]] ? NOYAU[s[2]][1] : 'absent')
          : 'a change entre deux echantillons';
      for (const s of g.sig) if (s[0] <= us && us < s[1]) mot += ', signal en attente : ' + s[2];
      for (const s of g.x) if (s[0] <= us && us < s[1]) mot += ', DESACCORD avec la trace';
      return mot;
    }
    if (g.genre === 'valeurs') {
      let v = null;
      for (const e of g.v) if (e[0] <= us) v = e;
      if (!v || !v[3]) return 'absent';
      return g.cle === 115 ? String(v[1]) : v[1] + ' (' + v[2] + ' en attente)';
    }
    return '';
  }

  function nomRangee(g, k) {
    return g.sous ? rangees[k - 1].nom + ', vu du noyau' : g.nom;
  }

  function montreCurseur() {
    const el = document.getElementById('curseur-details');
    if (curseur === null) { el.textContent = 'Cliquez dans le dessin pour placer le curseur.'; return; }
    const l = ['a ' + secondes(curseur) + ' s'];
    let lecteurs = 0;
    rangees.forEach(function (g, k) {
      if (g.genre === 'acteur') {
        const i = indice(g.t, curseur);
        if (i >= 0 && g.e[i] === 3) lecteurs++;
      }
      l.push('  ' + nomRangee(g, k) + ' : ' + etat(g, curseur));
    });
    if (D.lecteurs) l.push('  lecteurs en train de lire d apres les traces : ' + lecteurs);
    el.textContent = l.join('\n');
    dessine();
  }

  // The hold or wait of row k under `us`, with its lines.
  function segment(g, us) {
    const i = indice(g.t, us);
    if (i < 0) return null;
    return { i: i, a: g.t[i], b: i + 1 < g.t.length ? g.t[i + 1] : duree, e: g.e[i] };
  }
  function decrit(k, us) {
    const g = rangees[k];
    if (!g) return '';
    if (g.genre !== 'acteur') return nomRangee(g, k) + ' a ' + secondes(us) + ' s : ' + etat(g, us);
    const s = segment(g, us);
    if (!s) return g.nom + ' : absent';
    let t = g.nom + ' : ' + ETATS[s.e] + ' de ' + secondes(s.a) + ' s a ' + secondes(s.b) + ' s';
    if (s.e >= 2) {
      const l = lignes(g, s.a, s.b);
      if (l.length) t += '\n' + l.join('\n');
      else if (D.lignes.gardees < D.lignes.total)
        t += '\n(lignes non gardees dans la page : elle garde les ' + D.lignes.gardees +
          ' premieres lignes sur ' + D.lignes.total + ')';
    }
    return t;
  }

  canvas.addEventListener('mousemove', function (ev) {
    const r = canvas.getBoundingClientRect();
    const k = Math.floor((ev.clientY - r.top - AXE) / HAUT);
    if (k < 0 || k >= rangees.length) { bulle.style.display = 'none'; return; }
    bulle.textContent = decrit(k, temps(ev.clientX - r.left));
    bulle.style.display = 'block';
    const zr = zone.getBoundingClientRect();
    bulle.style.left = Math.min(ev.clientX - zr.left + 12, zr.width - 40) + 'px';
    bulle.style.top = (ev.clientY - zr.top + 14) + 'px';
  });
  canvas.addEventListener('mouseleave', function () { bulle.style.display = 'none'; });
  canvas.addEventListener('click', function (ev) {
    curseur = temps(ev.clientX - canvas.getBoundingClientRect().left);
    montreCurseur();
  });

  function zoom(f, centre) {
    if (centre === undefined) centre = curseur !== null && curseur >= v0 && curseur <= v1 ? curseur : (v0 + v1) / 2;
    const d = Math.min(duree * 1.5, Math.max(10, (v1 - v0) * f));
    const part = (centre - v0) / (v1 - v0);
    v0 = centre - part * d; v1 = v0 + d;
    dessine();
  }
  function glisse(f) { const d = (v1 - v0) * f; v0 += d; v1 += d; dessine(); }
  function tout() { v0 = 0; v1 = duree; dessine(); }
  canvas.addEventListener('wheel', function (ev) {
    ev.preventDefault();
    if (ev.shiftKey) { glisse(ev.deltaY > 0 ? 0.1 : -0.1); return; }
    zoom(ev.deltaY > 0 ? 1.25 : 0.8, temps(ev.clientX - canvas.getBoundingClientRect().left));
  }, { passive: false });
  document.getElementById('plus').onclick = function () { zoom(0.5); };
  document.getElementById('moins').onclick = function () { zoom(2); };
  document.getElementById('gauche').onclick = function () { glisse(-0.25); };
  document.getElementById('droite').onclick = function () { glisse(0.25); };
  document.getElementById('tout').onclick = tout;
  document.getElementById('imprimer').onclick = function () { window.print(); };

  // A row with the focus: its holds one after the other with the arrows.
  function holdSuivant(k, sens) {
    const g = rangees[k];
    if (!g || g.genre !== 'acteur' || !g.t.length) return;
    let i = choisie && choisie[0] === k ? choisie[1] + sens : (sens > 0 ? 0 : g.t.length - 1);
    const fin = function (j) { return j + 1 < g.t.length ? g.t[j + 1] : duree; };
    while (i >= 0 && i < g.t.length && (g.e[i] < 3 || fin(i) <= g.t[i])) i += sens;
    if (i < 0 || i >= g.t.length) return;
    choisie = [k, i];
    const a = g.t[i], b = i + 1 < g.t.length ? g.t[i + 1] : duree;
    if (a < v0 || b > v1) { const d = v1 - v0; v0 = (a + b) / 2 - d / 2; v1 = v0 + d; }
    curseur = a;
    document.getElementById('detail').textContent = decrit(k, a);
    montreCurseur();
  }
  document.querySelectorAll('.rangee').forEach(function (el) {
    el.addEventListener('focus', function () {
      const k = Number(el.dataset.k);
      document.getElementById('detail').textContent =
        decrit(k, curseur !== null ? curseur : (v0 + v1) / 2);
    });
  });
  document.addEventListener('keydown', function (ev) {
    if (ev.ctrlKey || ev.metaKey || ev.altKey) return;
    const focus = document.activeElement;
    const k = focus && focus.classList.contains('rangee') ? Number(focus.dataset.k) : -1;
    switch (ev.key) {
      case '+': case '=': zoom(0.5); break;
      case '-': zoom(2); break;
      case '0': case 'Home': tout(); break;
      case 'ArrowLeft': if (k >= 0 && rangees[k].genre === 'acteur') holdSuivant(k, -1); else glisse(-0.1); break;
      case 'ArrowRight': if (k >= 0 && rangees[k].genre === 'acteur') holdSuivant(k, 1); else glisse(0.1); break;
      case ',': curseur = (curseur === null ? (v0 + v1) / 2 : curseur) - (v1 - v0) / 100; montreCurseur(); break;
      case '.': curseur = (curseur === null ? (v0 + v1) / 2 : curseur) + (v1 - v0) / 100; montreCurseur(); break;
      case 'ArrowDown': case 'ArrowUp': {
        const els = document.querySelectorAll('.rangee');
        const n = k < 0 ? 0 : Math.min(els.length - 1, Math.max(0, k + (ev.key === 'ArrowDown' ? 1 : -1)));
        els[n].focus();
        break;
      }
      default: return;
    }
    ev.preventDefault();
  });
  window.addEventListener('resize', dessine);
  window.addEventListener('beforeprint', function () { v0 = 0; v1 = duree; dessine(); });

  // For a script driving the page: the span shown, where a time lies on the
  // canvas, and where a row is.
  window.chronogramme = {
    vue: function () { return [v0 / 1e6, v1 / 1e6]; },
    x: function (s) { return canvas.getBoundingClientRect().left + x(s * 1e6); },
    y: function (nom) {
      const k = rangees.findIndex(function (g, i) { return nomRangee(g, i) === nom; });
      return k < 0 ? null : canvas.getBoundingClientRect().top + AXE + k * HAUT + HAUT / 2;
    },
  };
  // The title, the legend of what the rows use, and the summaries.
  document.getElementById('titre').textContent = D.titre;
  document.getElementById('finesse').textContent = D.grain
    ? ' page bornee : un detail de ' + secondes(D.grain) + ' s au plus fin' : '';
  // Only what the rows use.
  const vus = {};
  rangees.forEach(function (g) { if (g.genre === 'acteur') g.e.forEach(function (e) { vus[e] = 1; }); });
  const legende = [[4, '#2b6cb0', 16, 'tient le semaphore ou le mutex (d apres la trace)'],
    [3, '#48a868', 16, 'lit, seul ou a plusieurs'], [2, '#f0b955', 8, 'attend (d apres la trace)'],
    [1, '#555555', 1, 'en vie']].filter(function (l) { return vus[l[0]]; })
    .map(function (l) { return l.slice(1); });
  if (rangees.some(function (g) { return g.genre === 'pile'; }))
    legende.push(['#8c8c8c', 12, 'elements dans la pile (hauteur : 0, 1 ou 2)']);
  if (rangees.some(function (g) { return g.genre === 'noyau'; })) {
    const marques = {};
    rangees.forEach(function (g) { if (g.genre === 'noyau') g.vu.forEach(function (s) { marques[s[2]] = 1; }); });
    for (const c of 'jfcsmp') if (marques[c]) legende.push([NOYAU[c][0], 12, NOYAU[c][1] + ' (vu du noyau)']);
    // Events leave no span between two samples: say it only where one is drawn.
    if (rangees.some(function (g) { return g.genre === 'noyau' && g.vu.some(function (s) { return !s[3]; }); }))
      legende.push(['#cbd5e0', 8, 'a change entre deux echantillons (noyau ' + D.noyau + ')']);
    const a = function (champ) {
      return rangees.some(function (g) { return g.genre === 'noyau' && g[champ].length > 0; });
    };
    if (a('sig')) legende.push(['#e53e3e', 3, 'un signal en attente']);
    if (a('x')) legende.push(['#9b2c2c', 16, 'DESACCORD : tient d apres la trace, attend d apres le noyau']);
  }
  const el = document.getElementById('legende');
  for (const l of legende) {
    const s = document.createElement('span'), i = document.createElement('i');
    i.style.background = l[0]; i.style.height = l[1] + 'px';
    s.appendChild(i); s.appendChild(document.createTextNode(l[2])); el.appendChild(s);
  }
  if (D.alterneur) {
    const s = document.createElement('span');
    s.textContent = 'l attente de alterneur n est pas tracee (chronogramme --noyau la montre)';
    el.appendChild(s);
  }
  for (const r of D.resumes) {
    const p = document.createElement('p');
    p.className = 'resume'; p.textContent = r;
    document.getElementById('resumes').appendChild(p);
  }
  dessine();
  montreCurseur();
})();
