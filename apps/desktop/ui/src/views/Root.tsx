import { useLayoutEffect, useRef } from 'preact/hooks';
import type { Kestravon } from '../app/app';
import { Dashboard, type DashboardApp } from './Dashboard';
import { PromptDialogs } from './PromptDialogs';
import { Rail, UpdateToast } from './Rail';
import { SetupCard, type SetupCardApp } from './setup/SetupCard';

function LoadingView() {
  return (
    <div class="center-state" aria-live="polite">
      <span class="spinner" aria-hidden="true" />
      <span>正在准备 Kestravon…</span>
    </div>
  );
}

function Content({ app }: { app: SetupCardApp & DashboardApp }) {
  const screen = app.page.screen.value;
  if (screen === 'loading') return <LoadingView />;
  if (screen === 'setup') return <SetupCard app={app} />;
  return <Dashboard app={app} />;
}

// The only view given the whole application. Every view below it takes the slices of the
// application that its type names, and its parent hands them down, so it reads nothing else.
export function Root({ app }: { app: Kestravon }) {
  const { page, rail, dialogs, dialogActions } = app;
  const content = useRef<HTMLElement>(null);
  const screen = page.screen.value;
  const behindDialog = dialogActions.modalOpen.value;
  const shownScreen = useRef(screen);
  // Another screen starts at its top, not where the last one was scrolled to. One that replaces
  // the screen the focus was on (a saved setup, a removed project) takes the focus at its title,
  // so that a keyboard user goes on from there instead of from the top of the page.
  useLayoutEffect(() => {
    if (content.current) content.current.scrollTop = 0;
    const previous = shownScreen.current;
    shownScreen.current = screen;
    if (previous === 'loading' || previous === screen) return;
    const active = document.activeElement;
    if (active && active !== document.body) return;
    document.getElementById('page-title')?.focus();
  }, [screen]);
  return (
    <main class={page.configured.value ? 'configured' : undefined} aria-labelledby="page-title">
      <Rail
        inert={behindDialog}
        page={page}
        rail={rail}
        railActions={app.railActions}
        setupActions={app.setupActions}
        updateActions={app.updateActions}
      />
      <UpdateToast rail={rail} />
      <section class="content" ref={content} inert={behindDialog}>
        <Content app={app} />
      </section>
      <PromptDialogs page={page} dialogs={dialogs} dialogActions={dialogActions} />
    </main>
  );
}
