import { render } from 'preact';
import { createApp } from './app/app';
import { invokeCommand } from './bridge';
import { gitHubWebFromSettings } from './lib/github';
import { downloadPageFromSettings } from './lib/prompts';
import './styles.css';
import { Root } from './views/Root';

const root = document.getElementById('app');
if (!root) throw new Error('Kestravon application root is missing');

document.title = 'Kestravon · 安心同步每一份文件';

// The shell hands the page its GitHub web base and the download page through a
// document-start script.
const app = createApp({
  invoke: invokeCommand,
  web: gitHubWebFromSettings(window.kestravonSettings),
  downloadPage: downloadPageFromSettings(window.kestravonSettings),
  confirm: (text) => window.confirm(text),
  viewport: () => ({ width: window.innerWidth, height: window.innerHeight }),
  onWindowFocus(handler) {
    window.addEventListener('focus', handler);
    return () => window.removeEventListener('focus', handler);
  },
  revealElement(id) {
    requestAnimationFrame(() =>
      document.getElementById(id)?.scrollIntoView({ behavior: 'smooth', block: 'start' }),
    );
  },
});

render(<Root app={app} />, root);
app.start();
window.addEventListener('pagehide', () => app.dispose(), { once: true });
