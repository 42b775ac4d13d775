import { useLayoutEffect, useRef } from 'preact/hooks';
import type { Kestravon } from '../app/app';
import { AppContext, useApp } from './context';
import { Dashboard } from './Dashboard';
import { PromptDialogs } from './PromptDialogs';
import { Rail, UpdateToast } from './Rail';
import { SetupCard } from './setup/SetupCard';

function LoadingView() {
  return (
    <div class="center-state" aria-live="polite">
      <span class="spinner" aria-hidden="true" />
      <span>正在准备 Kestravon…</span>
    </div>
  );
}

function Content() {
  const app = useApp();
  const screen = app.state.screen.value;
  if (screen === 'loading') return <LoadingView />;
  if (screen === 'setup') return <SetupCard app={app} />;
  return <Dashboard app={app} />;
}

function Layout() {
  const { state, dialogActions } = useApp();
  const content = useRef<HTMLElement>(null);
  const screen = state.screen.value;
  const behindDialog = dialogActions.modalOpen.value;
  // Another screen starts at its top, not where the last one was scrolled to.
  useLayoutEffect(() => {
    if (content.current) content.current.scrollTop = 0;
  }, [screen]);
  return (
    <main class={state.configured.value ? 'configured' : undefined} aria-labelledby="page-title">
      <Rail inert={behindDialog} />
      <UpdateToast />
      <section class="content" ref={content} inert={behindDialog}>
        <Content />
      </section>
      <PromptDialogs />
    </main>
  );
}

export function Root({ app }: { app: Kestravon }) {
  return (
    <AppContext.Provider value={app}>
      <Layout />
    </AppContext.Provider>
  );
}
