import { CloudBrowser, CloudBrowserButton } from './CloudBrowser';
import { useApp } from './context';
import { ProjectInformation } from './ProjectInformation';

// The project's dashboard. Until its header and its other sections arrive it shows the
// selected project, the destination error line, the status notice, the cloud browser and
// the project information.
export function Dashboard() {
  const { state } = useApp();
  const status = state.setupStatus.value;
  return (
    <div class="dashboard">
      <header class="dashboard-header">
        <div class="repository-identity">
          <h1 id="page-title">{state.displayName.value}</h1>
          <p class="path">{status?.repositoryFullName ?? ''}</p>
        </div>
        <div class="dashboard-actions">
          <CloudBrowserButton />
        </div>
      </header>
      {state.destinationErrorText.value && (
        <p class="error destination-error" role="alert">
          {state.destinationErrorText.value}
        </p>
      )}
      {state.attentionText.value && (
        <p class="activity-attention" role="status">
          {state.attentionText.value}
        </p>
      )}
      <CloudBrowser />
      <ProjectInformation />
    </div>
  );
}
