// The frame around every page: sidebar with navigation and status dots,
// notices, the current page and the toast.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { html } from './html.js';
import { uiStore } from './store.js';
import { errorText, TEXT_QUIT } from './transport.js';
import { navItems, navName, START_PAGE } from './nav.js';
import { LOGO_URL } from './logo.js';
import { DashboardPage } from './pages/dashboard.js';
import { SyncplayPage } from './pages/syncplay.js';
import { JellyfinPage } from './pages/jellyfin.js';
import { NetworkPage } from './pages/network.js';
import { LogsPage } from './pages/logs.js';

function CurrentPage({ page, snap, go }) {
  switch (page) {
    case 'dashboard':
      return html`<${DashboardPage} snap=${snap} go=${go} />`;
    case 'syncplay':
      return html`<${SyncplayPage} snap=${snap} />`;
    case 'jellyfin':
      return html`<${JellyfinPage} snap=${snap} />`;
    case 'network':
      return html`<${NetworkPage} snap=${snap} />`;
    default:
      return html`<${LogsPage} />`;
  }
}

export function Shell() {
  const [page, setPage] = useState(START_PAGE);
  const [loadError, setLoadError] = useState(null);
  const main = useRef(null);
  useEffect(() => {
    uiStore.init().catch((e) => setLoadError(errorText(e)));
  }, []);

  // A new page starts at its top, not where the previous one was scrolled to.
  useLayoutEffect(() => {
    if (main.current) main.current.scrollTop = 0;
  }, [page]);

  // After a save that did not take effect, show the notice that explains it.
  const reveal = uiStore.reveal;
  useLayoutEffect(() => {
    if (!reveal || !main.current) return;
    const notices = main.current.querySelectorAll('.notice, .err-line');
    const hit = [...notices].find((n) => n.textContent.includes(reveal.text));
    hit?.scrollIntoView({ block: 'nearest' });
  }, [reveal]);

  const quit = uiStore.quit;
  // After Quit nothing here is current any more: no badges, no page.
  const snap = quit ? null : uiStore.snap;
  const connection = uiStore.connection;
  const toast = uiStore.toast;

  let body;
  if (quit) {
    body = html`<div class="notice warn" role="status">${TEXT_QUIT}</div>`;
  } else if (loadError !== null) {
    body = html`<div class="notice err" role="alert">Could not load the app state: ${loadError}</div>`;
  } else if (snap) {
    // Keyed by page id: choosing a page builds it anew and drops the old one.
    body = html`<${CurrentPage} key=${page} page=${page} snap=${snap} go=${setPage} />`;
  } else {
    body = html`<p class="muted">Loading…</p>`;
  }

  return html`<div class="shell">
    <aside>
      <div class="brand">
        <img src=${LOGO_URL} width="40" height="40" alt="" />
        <div class="title">Tavrelune<span>Quenvale</span></div>
      </div>
      <nav>
        ${navItems(snap).map(
          (item) => html`<button
            key=${item.id}
            class=${item.id === page ? 'active' : undefined}
            aria-current=${item.id === page ? 'page' : undefined}
            aria-label=${navName(item)}
            onClick=${() => setPage(item.id)}
          >
            <span>${item.label}</span>
            ${item.pill && item.pill.kind ? html`<span class=${'dot ' + item.pill.kind} title=${item.pill.text}></span>` : null}
          </button>`,
        )}
      </nav>
      <div class="foot">
        ${snap ? html`<span class="muted">v${snap.version}</span>` : null}
        ${quit ? null : html`<button class="small" onClick=${() => uiStore.quitApp()}>Quit</button>`}
      </div>
    </aside>
    <main ref=${main}>
      ${connection && loadError === null ? html`<div class="notice warn" role="status">${connection}</div>` : null}
      ${body}
    </main>
    ${toast ? html`<div role=${toast.kind === 'err' ? 'alert' : 'status'} class=${'toast ' + toast.kind}>${toast.text}</div>` : null}
  </div>`;
}
